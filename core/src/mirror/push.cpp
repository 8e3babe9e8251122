// Sending checkpoints to the mirror: objects first, each through a temporary name and one
// rename, then the manifest the same way.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/fs.hpp"
#include "base/lock_file.hpp"
#include "base/metadata_dir.hpp"
#include "base/time.hpp"
#include "db/schema.hpp"
#include "mirror/manifest.hpp"
#include "mirror/mirror.hpp"
#include "store/store.hpp"

namespace tarnwick::mirror {
namespace {

constexpr std::string_view kManifestSuffix = ".manifest";
constexpr std::size_t kListAbove = 512;
// Below this many objects the handshakes of further connections cost more than they save.
constexpr std::size_t kSideBySideFrom = 64;
// Objects a lane takes at most in one batch: past this the wait at a batch's end is small
// beside its sending, and more would leave lanes idle at the end of a push.
constexpr std::size_t kShareObjects = 64;

// A temporary name no other writer uses: the process and a clock reading.
std::string temp_name(std::string_view what) {
    return "tmp/" + std::string(what) + "." + std::to_string(::getpid()) + "." + std::to_string(base::unix_nanos());
}

// Writes the marker a mirror is known by; a folder that holds other files and no marker
// is not taken over.
Status prepare(Target& target) {
    auto marked = target.exists(kMarkerName);
    if (!marked) return fail(marked.error());
    if (!*marked) {
        auto entries = target.list("");
        if (!entries) return fail(entries.error());
        for (const auto& e : *entries) {
            if (e != "tmp" && e != "objects" && e != "checkpoints") {
                return fail(target.describe() + " holds other files and is not a tarnwick mirror");
            }
        }
    }
    for (const char* dir : {"tmp", "objects", "checkpoints"}) {
        if (auto made = target.make_dir(dir); !made) return made;
    }
    if (!*marked) {
        const std::string temp = temp_name("marker");
        if (auto put = target.put_bytes(temp, kMarkerText); !put) return put;
        if (auto moved = target.rename(temp, kMarkerName); !moved) return moved;
    }
    return {};
}

Result<std::set<std::string>> manifests_on(Target& target) {
    auto names = target.list("checkpoints");
    if (!names) return fail(names.error());
    std::set<std::string> ids;
    for (const auto& n : *names) {
        if (n.size() > kManifestSuffix.size() && n.ends_with(kManifestSuffix)) {
            ids.insert(n.substr(0, n.size() - kManifestSuffix.size()));
        }
    }
    return ids;
}

class Pusher {
public:
    Pusher(const fs::path& root, Target& target, base::sqlite::Connection& db, base::Progress* progress)
        : root_(root), target_(target), db_(db), progress_(progress) {}

    Status run(const std::vector<std::string>& backlog, std::set<std::string>& on_mirror, PushResult& result) {
        for (const auto& id : backlog) {
            auto manifest = load_manifest(db_, id);
            if (!manifest) return fail("checkpoint " + id + ": " + manifest.error());
            if (!safe_checkpoint_id(id)) continue;  // an id no file name can carry stays local
            if (auto sent = send_objects(*manifest, on_mirror, result); !sent) return sent;
            auto frame = compress(encode_manifest(*manifest));
            if (!frame) return fail(frame.error());
            if (auto synced = target_.sync(); !synced) return synced;
            const std::string temp = temp_name("manifest");
            if (auto put = target_.put_bytes(temp, *frame); !put) {
                (void)target_.remove(temp);
                return put;
            }
            if (auto moved = target_.rename(temp, manifest_name(id)); !moved) {
                (void)target_.remove(temp);
                return moved;
            }
            on_mirror.insert(id);
            result.pushed.push_back(id);
            previous_id_ = id;
            previous_objects_ = std::move(current_objects_);
        }
        return {};
    }

private:
    // The objects of the parent the mirror holds need no question; the rest are asked for
    // and sent when missing, so a push costs what the checkpoint changed.
    Status send_objects(const Manifest& m, const std::set<std::string>& on_mirror, PushResult& result) {
        if (m.parent_checkpoint_id && on_mirror.contains(*m.parent_checkpoint_id) &&
            previous_id_ != *m.parent_checkpoint_id) {
            auto parent = load_manifest(db_, *m.parent_checkpoint_id);
            previous_objects_.clear();
            if (parent) {
                for (const auto& f : parent->files) previous_objects_.insert(f.object_hash);
            }
            previous_id_ = *m.parent_checkpoint_id;
        } else if (!m.parent_checkpoint_id || !on_mirror.contains(*m.parent_checkpoint_id)) {
            previous_objects_.clear();
            previous_id_.clear();
        }
        current_objects_.clear();
        std::vector<const ManifestFile*> todo;
        std::uint64_t bytes = 0;
        for (const auto& f : m.files) {
            if (!current_objects_.insert(f.object_hash).second) continue;
            if (previous_objects_.contains(f.object_hash)) continue;
            todo.push_back(&f);
            bytes += f.size;
        }
        base::progress_stage(progress_, base::ProgressStage::mirroring, todo.size(), bytes);
        // Past a few hundred questions, one listing of the object folders answers them all
        // in fewer round trips (a first push, a parent the mirror lacks).
        if (!listed_ && todo.size() > kListAbove) {
            auto listed = list_objects();
            if (!listed) return fail(listed.error());
            listed_ = std::move(*listed);
        }
        std::vector<const ManifestFile*> missing;
        for (const ManifestFile* f : todo) {
            Result<bool> there =
                listed_ ? Result<bool>(listed_->contains(f->object_hash)) : target_.exists(object_name(f->object_hash));
            if (!there) return fail(there.error());
            if (*there) {
                base::progress_file(progress_, f->size);
            } else {
                missing.push_back(f);
            }
        }
        if (auto sent = send_missing(missing, result); !sent) return sent;
        if (listed_) {
            for (const ManifestFile* f : missing) listed_->insert(f->object_hash);
        }
        return {};
    }

    // What a lane sends in one go: whole folders of the mirror (made first), and their
    // objects as one batch, which a remote target sends without waiting for each answer.
    struct Share {
        std::vector<std::string> folders;
        std::vector<const ManifestFile*> files;
    };

    // Sends `missing` in shares of whole folders, so no two lanes make the same folder. A
    // large set goes over several connections side by side; each lane takes the next share
    // when done with one, and the first failure stops them all. Nothing here writes a
    // manifest, so the caller writes one only once every lane has finished without failure.
    Status send_missing(const std::vector<const ManifestFile*>& missing, PushResult& result) {
        std::map<std::string, std::vector<const ManifestFile*>> by_folder;
        for (const ManifestFile* f : missing) {
            const std::string name = object_name(f->object_hash);
            by_folder[name.substr(0, name.rfind('/'))].push_back(f);
        }
        if (missing.size() >= kSideBySideFrom) open_lanes(by_folder.size());
        // A folder holds few objects of a small push; shares of several folders keep a
        // batch long enough to be worth sending at once, and several shares per lane even
        // out lanes that finish early.
        const std::size_t per_share =
            std::clamp<std::size_t>(missing.size() / (4 * (extra_.size() + 1)), 1, kShareObjects);
        std::vector<Share> shares;
        for (auto& [folder, files] : by_folder) {
            if (shares.empty() || shares.back().files.size() >= per_share) shares.emplace_back();
            shares.back().folders.push_back(folder);
            shares.back().files.insert(shares.back().files.end(), files.begin(), files.end());
        }
        Lanes lanes;
        const auto work = [&](Target& target) {
            try {
                for (;;) {
                    if (lanes.stop.load()) return;
                    const std::size_t next = lanes.next.fetch_add(1);
                    if (next >= shares.size()) return;
                    if (auto sent = send_share(target, shares[next], lanes); !sent) return lanes.failed(sent.error());
                }
            } catch (const std::exception& e) {
                lanes.failed(e.what());
            }
        };
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < extra_.size(); ++i) {
            try {
                threads.emplace_back([&, i] {
                    // A connection the server turns away leaves its share to the others.
                    Extra& extra = extra_[i];
                    if (!extra.connected && !extra.target->connect()) return;
                    extra.connected = true;
                    work(*extra.target);
                });
            } catch (const std::system_error&) {
                break;  // no thread to spare: the lanes running carry the rest
            }
        }
        work(target_);
        for (auto& t : threads) t.join();
        forget_lanes_not_connected();
        if (lanes.error) return fail(*lanes.error);
        result.objects_sent += lanes.objects;
        result.bytes_sent += lanes.bytes;
        for (const auto& [folder, files] : by_folder) made_.insert(folder);
        return {};
    }

    // What the lanes of one `send_missing` share.
    struct Lanes {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        std::mutex mutex;  // guards the rest, and the progress reports
        std::optional<std::string> error;
        std::uint64_t objects = 0;
        std::uint64_t bytes = 0;

        void failed(const std::string& why) {
            const std::lock_guard lock(mutex);
            if (!error) error = why;
            stop = true;
        }
    };

    Status send_share(Target& target, const Share& share, Lanes& lanes) {
        // `made_` only changes once every lane has stopped.
        for (const std::string& folder : share.folders) {
            if (made_.contains(folder)) continue;
            if (auto made = target.make_dir(folder); !made) return made;
        }
        std::vector<Upload> batch;
        batch.reserve(share.files.size());
        for (const ManifestFile* f : share.files) {
            auto local = store::object_path(root_, f->object_hash);
            if (!local) return fail(local.error());
            batch.push_back({std::move(*local), temp_name(f->object_hash), object_name(f->object_hash),
                             "object of " + f->relative_path});
        }
        if (lanes.stop.load()) return {};
        return target.put_objects(batch, [&](std::size_t landed) {
            const ManifestFile* f = share.files[landed];
            const std::lock_guard lock(lanes.mutex);
            ++lanes.objects;
            lanes.bytes += f->size;
            base::progress_file(progress_, f->size);
            return !lanes.stop.load();
        });
    }

    // The further connections, made once per push and kept for its later checkpoints; no
    // more than there are folders to share out.
    void open_lanes(std::size_t folders) {
        const std::size_t wanted = std::min<std::size_t>({target_.connections(), kMaxConnections, folders});
        while (!turned_away_ && extra_.size() + 1 < wanted) {
            auto another = target_.another();
            if (!another) return;
            extra_.push_back({std::move(*another), false});
        }
    }

    // A server that turned a connection away (at its limit of sessions) would again: the
    // rest of the push keeps to the connections it has.
    void forget_lanes_not_connected() {
        if (std::erase_if(extra_, [](const Extra& e) { return !e.connected; }) > 0) turned_away_ = true;
    }

    Result<std::unordered_set<std::string>> list_objects() {
        std::unordered_set<std::string> names;
        auto folders = target_.list("objects");
        if (!folders) return fail(folders.error());
        for (const auto& folder : *folders) {
            if (folder.size() != 2) continue;
            auto entries = target_.list("objects/" + folder);
            if (!entries) return fail(entries.error());
            for (auto& e : *entries) {
                if (e.size() == 64) names.insert(std::move(e));
            }
            made_.insert("objects/" + folder);
        }
        return names;
    }

    const fs::path& root_;
    Target& target_;
    base::sqlite::Connection& db_;
    base::Progress* progress_;
    std::string previous_id_;
    std::unordered_set<std::string> previous_objects_;
    std::unordered_set<std::string> current_objects_;
    std::unordered_set<std::string> made_;
    std::optional<std::unordered_set<std::string>> listed_;
    struct Extra {
        std::unique_ptr<Target> target;
        bool connected = false;  // written by the lane's own thread only
    };
    std::vector<Extra> extra_;
    bool turned_away_ = false;
};

}  // namespace

Result<PushResult> push(const fs::path& root, Target& target, base::Progress* progress) {
    PushResult result;
    if (!base::exists_follow(db::catalogue_path(root))) return result;
    auto lock = base::acquire_lock(base::metadata_dir(root) / "mirror.lock", "timed out waiting for mirror.lock");
    if (!lock) return fail(lock.error());

    PushState state;
    state.target = target.describe();
    if (auto old = read_state(root); old && *old && (*old)->target == state.target) state.on_mirror = (*old)->on_mirror;
    std::set<std::string> on_mirror;
    const auto finish = [&](Status outcome) -> Status {
        state.on_mirror.assign(on_mirror.begin(), on_mirror.end());
        if (outcome) {
            state.error.reset();
            state.failed_at.reset();
        } else {
            state.error = outcome.error();
            state.failed_at = base::rfc3339_micros(base::utc_now());
        }
        if (auto saved = write_state(root, state); !saved && outcome) return saved;
        return outcome;
    };
    on_mirror.insert(state.on_mirror.begin(), state.on_mirror.end());

    if (auto connected = target.connect(); !connected) return fail(finish(connected).error());
    if (auto ready = prepare(target); !ready) return fail(finish(ready).error());
    auto listed = manifests_on(target);
    if (!listed) return fail(finish(fail(listed.error())).error());
    on_mirror = std::move(*listed);

    auto db = db::open_catalogue(root);
    if (!db) return fail(finish(fail(db.error())).error());
    auto ids = mirrored_kind_checkpoints(*db);
    if (!ids) return fail(finish(fail(ids.error())).error());
    std::vector<std::string> todo;
    for (const auto& id : *ids) {
        if (!on_mirror.contains(id)) todo.push_back(id);
    }
    Pusher pusher(root, target, *db, progress);
    const Status sent = pusher.run(todo, on_mirror, result);
    if (auto done = finish(sent); !done) return fail(done.error());
    return result;
}

AfterCheckpoint push_after_checkpoint(const fs::path& root, base::Progress* progress) noexcept {
    AfterCheckpoint out;
    try {
        auto given = read_setting(root);
        if (!given) {
            out.mirror_set = true;
            out.failure = given.error();
            return out;
        }
        if (!*given) return out;
        out.mirror_set = true;
        out.target = (*given)->target;
        auto target = open_target(**given);
        Result<PushResult> pushed = target ? push(root, **target, progress) : fail(target.error());
        if (pushed) {
            out.pushed = std::move(*pushed);
            return out;
        }
        out.failure = pushed.error();
        if (auto waiting = backlog(root, **given)) out.waiting = waiting->waiting.size();
    } catch (const std::exception& e) {
        out.failure = e.what();
    }
    return out;
}

}  // namespace tarnwick::mirror
