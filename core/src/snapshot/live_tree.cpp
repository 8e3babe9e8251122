/*
 * Keeps one process-wide served tree, found again by device and inode, and for each tree turns
 * watcher records into snapshots. take merges the watcher's new record with anything `still`
 * carried over, then either walks the whole root or calls update, and stores the result as the
 * base for the next call. update reduces the record to non-overlapping trees, directory listings
 * and single files, and walks only those. It merges the last snapshot's other entries with what
 * was found in one sorted pass, reuses hashes whose metadata proves them current, and hashes the
 * rest.
 */
#include "snapshot/live_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "snapshot/pool.hpp"
#include "snapshot/walk.hpp"
#include "snapshot/walk_rules.hpp"

namespace tarnwick::snapshot {
namespace {

// These three change together under served_mutex. The device and inode are copied out so that
// serving can compare them without touching the tree.
std::mutex served_mutex;
std::shared_ptr<LiveTree> served;
std::uint64_t served_device = 0, served_inode = 0;

// The clock file times are stamped from; a write after this moment stamps its file with
// this value or a later one.
std::int64_t file_clock_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    // Seconds and nanoseconds combine into one count: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

using PathSet = std::set<std::string, std::less<>>;

// Whether a strict ancestor of `path` (or `path` itself, with `self`) is in `set`.
bool below_any(const PathSet& set, std::string_view path, bool self) {
    if (set.empty()) return false;
    if (self && set.contains(path)) return true;
    // The root, as the empty string, is an ancestor of every non-empty path.
    if (set.contains(std::string_view())) return !path.empty() || self;
    // Each prefix ending before a `/` is a strict ancestor: for `a/b/c` these are `a` and `a/b`.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        if (set.contains(path.substr(0, slash))) return true;
    }
    return false;
}

std::string_view parent_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool less_entry(std::string_view text_a, std::string_view raw_a, std::string_view text_b, std::string_view raw_b) {
    // Entries are ordered by text first and raw name second, the order in which both snapshots are
    // merged and searched.
    if (text_a != text_b) return text_a < text_b;
    return raw_a < raw_b;
}

}  // namespace

LiveTree::LiveTree(fs::path root, Watcher watcher, std::uint64_t device, std::uint64_t inode)
    : root_(std::move(root)), watcher_(std::move(watcher)), fd_(watcher_.fd()), device_(device), inode_(inode) {}

Result<std::shared_ptr<LiveTree>> LiveTree::start(const fs::path& root, const WatcherOptions& options) {
    struct stat st {};
    // The root's device and inode are read before the watcher starts, and serving matches on them.
    if (::stat(root.c_str(), &st) != 0) return fail(base::os_failure("cannot look at", root));
    auto watcher = Watcher::start(root, options);
    if (!watcher) return fail(std::move(watcher.error()));
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<LiveTree>(new LiveTree(root, std::move(*watcher), static_cast<std::uint64_t>(st.st_dev),
                                                  static_cast<std::uint64_t>(st.st_ino)));
}

std::shared_ptr<LiveTree> LiveTree::serving(const fs::path& root) {
    std::lock_guard lock(served_mutex);
    if (!served) return nullptr;
    struct stat st {};
    // Another path to the same directory matches, while a different directory now at the same path
    // does not.
    if (::stat(root.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != served_device ||
        static_cast<std::uint64_t>(st.st_ino) != served_inode) {
        return nullptr;
    }
    return served;
}

void LiveTree::serve(std::shared_ptr<LiveTree> tree) {
    std::lock_guard lock(served_mutex);
    served_device = tree ? tree->device_ : 0;
    served_inode = tree ? tree->inode_ : 0;
    served = std::move(tree);
}

void LiveTree::stop_serving() { serve(nullptr); }

bool LiveTree::drain() {
    std::lock_guard lock(mutex_);
    watcher_.drain();
    return watcher_.pending();
}

bool LiveTree::blind() {
    std::lock_guard lock(mutex_);
    return watcher_.blind();
}

std::optional<std::string> LiveTree::notice() {
    std::lock_guard lock(mutex_);
    return watcher_.notice();
}

std::size_t LiveTree::watched() {
    std::lock_guard lock(mutex_);
    return watcher_.watched();
}

LiveTree::Counts LiveTree::counts() {
    std::lock_guard lock(mutex_);
    return counts_;
}

Result<Snapshot> LiveTree::take(const TakeOptions& options) {
    std::lock_guard lock(mutex_);
    // The watcher's record is taken first: what changes from here on is in the next one.
    Changes changes = watcher_.take();
    // Changes that `still` took and left unanswered join this record, so nothing it took is lost.
    if (carried_) {
        changes.everything = changes.everything || carried_->everything;
        for (auto part : {&Changes::directories, &Changes::trees, &Changes::files}) {
            auto& into = changes.*part;
            auto& from = (*carried_).*part;
            into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        }
        carried_.reset();
    }
    // This is read before walking, so any write during the walk stamps its file at or after this
    // moment, and the next update reads that file again.
    const std::int64_t began = file_clock_ns();
    Result<Snapshot> out = changes.everything || !last_ ? take_whole(root_, options) : update(changes, options);
    if (!out) {
        // With no last snapshot, the next take walks the whole tree.
        last_.reset();
        return out;
    }
    if (changes.everything || !last_) {
        ++counts_.whole;
    } else {
        ++counts_.partial;
    }
    last_ = *out;
    last_began_ns_ = began;
    ++generation_;
    return out;
}

Result<Snapshot> LiveTree::update(const Changes& changes, const TakeOptions& options) {
    const Snapshot& last = *last_;
    base::UniqueFd root_fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An unopenable root falls back to the whole walk instead of failing here.
    if (!root_fd.valid()) return take_whole(root_, options);
    auto rules = Rules::load(root_fd.get());
    if (!rules) return fail(std::move(rules.error()));
    const std::size_t workers = options.workers == 0 ? worker_count() : options.workers;

    // The parts to look at again, without overlaps.
    PathSet trees, directories, files;
    for (const auto& t : changes.trees) trees.insert(t);
    // A changed root means the whole tree.
    if (trees.contains(std::string_view())) return take_whole(root_, options);
    for (const auto& d : changes.directories) {
        // A directory at or under a tree to walk is covered by that walk.
        if (!below_any(trees, d, true)) directories.insert(d);
    }
    for (const auto& f : changes.files) {
        // Example: trees {a}, directories {b} and files {a/x, b/y, c/z} leave only c/z, since a/x
        // is under a and b/y is in a listed directory.
        if (!below_any(trees, f, false) && !directories.contains(parent_of(f))) files.insert(f);
    }
    WalkParts parts;
    for (const auto& t : trees) {
        // A tree inside another is walked as part of it. A tree the rules do not enter is not
        // walked but stays in `trees`, so covered still drops its old entries.
        if (below_any(trees, t, false)) continue;
        if (walk_enters(*rules, name_of(t), t + "/")) parts.trees.push_back(t);
    }
    parts.directories.assign(directories.begin(), directories.end());
    parts.files.assign(files.begin(), files.end());
    // A path of the last snapshot is replaced by what the walk found when its file, its parent's
    // listing or an ancestor tree was looked at; a top-level file's parent is "", the root's
    // listing.
    auto covered = [&](std::string_view raw) {
        return files.contains(raw) || directories.contains(parent_of(raw)) || below_any(trees, raw, false);
    };

    auto found = walk_parts(root_, root_fd.get(), workers, *rules, parts);
    if (!found) return fail(std::move(found.error()));
    counts_.looked_at = found->size();

    // The last snapshot's files outside the parts, merged with what was found in them;
    // both lists are sorted the same way.
    std::vector<std::size_t> kept;
    kept.reserve(last.size());
    for (std::size_t i = 0; i < last.size(); ++i) {
        // The indexes stay ascending, so kept keeps the last snapshot's order.
        if (!covered(last.raw_path(i))) kept.push_back(i);
    }
    std::string names;
    std::vector<Snapshot::Name> order;
    order.reserve(kept.size() + found->size());
    // sources runs parallel to order: entry i of the new snapshot comes from sources[i].
    struct Source {
        const Snapshot* from;
        std::size_t index;
    };
    std::vector<Source> sources;
    sources.reserve(order.capacity());
    auto append = [&](const Snapshot& s, std::size_t i) {
        Snapshot::Name name;
        name.offset = names.size();
        const auto text = s.relative_path(i);
        names.append(text);
        name.text_length = static_cast<std::uint32_t>(text.size());
        // The raw name is stored only when the source entry records a raw length.
        if (s.entry(i).raw_length != 0) {
            const auto raw = s.raw_path(i);
            names.append(raw);
            name.raw_length = static_cast<std::uint32_t>(raw.size());
        }
        order.push_back(name);
        sources.push_back({&s, i});
    };
    std::size_t k = 0, f = 0;
    while (k < kept.size() || f < found->size()) {
        // On equal names, the found entry goes first.
        const bool take_kept =
            f == found->size() || (k < kept.size() && less_entry(last.relative_path(kept[k]), last.raw_path(kept[k]),
                                                                 found->relative_path(f), found->raw_path(f)));
        if (take_kept) {
            append(last, kept[k++]);
        } else {
            append(*found, f++);
        }
    }

    Snapshot out = Snapshot::from_names(root_, std::move(names), order);
    // Finds a file of the last snapshot by its names.
    auto in_last = [&](std::string_view text, std::string_view raw) -> const Snapshot::Entry* {
        std::size_t lo = 0, hi = last.size();
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (less_entry(last.relative_path(mid), last.raw_path(mid), text, raw)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        if (lo < last.size() && last.relative_path(lo) == text && last.raw_path(lo) == raw) return &last.entry(lo);
        return nullptr;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Source& source = sources[i];
        const Snapshot::Entry& from = source.from->entry(source.index);
        Snapshot::Entry& entry = out.entry(i);
        entry.size = from.size;
        entry.hash = from.hash;
        entry.set_identity(from.identity());
        // A file the last snapshot could not read whole is read again, whatever was seen.
        entry.from_cache = source.from == &last && from.unsettled == Unsettled::no;
        if (entry.from_cache) continue;
        // A found entry reuses the last hash only when its metadata equals the recorded one and
        // both times come before last_began_ns_. With the last snapshot begun at 1000, times of
        // 999 keep the hash, while a time of 1000 forces a read.
        const Snapshot::Entry* before = in_last(out.relative_path(i), out.raw_path(i));
        if (before != nullptr && before->unsettled == Unsettled::no && before->identity().mtime_ns == from.mtime_ns &&
            before->ctime_ns == from.ctime_ns && before->inode == from.inode && before->device == from.device &&
            before->mode == from.mode && before->size == from.size && from.mtime_ns < last_began_ns_ &&
            from.ctime_ns < last_began_ns_) {
            entry.hash = before->hash;
            entry.from_cache = true;
        }
    }

    std::vector<std::string> temporaries;
    // Temporaries outside the parts carry over; inside them, only what the walk found counts.
    for (const auto& t : last.restore_temporaries()) {
        if (!covered(t)) temporaries.push_back(t);
    }
    for (const auto& t : found->restore_temporaries()) temporaries.push_back(t);
    out.set_restore_temporaries(std::move(temporaries));

    base::progress_stage(options.progress, base::ProgressStage::hashing, out.size(), 0);
    // Entries with from_cache set are reported to progress here, by size, before hashing starts.
    if (options.progress != nullptr) {
        for (const auto& entry : out.entries()) {
            if (entry.from_cache) base::progress_file(options.progress, entry.size);
        }
    }
    if (auto hashed = hash_entries(out, root_fd.get(), workers, default_pool_hooks(), options.progress,
                                   ReadMode{options.settle, options.keep});
        !hashed) {
        // A hashing failure fails the update, and take then drops last_.
        return fail(std::move(hashed.error()));
    }
    return out;
}

}  // namespace tarnwick::snapshot
