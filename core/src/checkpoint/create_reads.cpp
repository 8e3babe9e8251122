// A creation's reads of the project: each new or changed file read once, its bytes staged
// in the store as they are hashed, and the files a writer kept busy settled against the
// base checkpoint instead of failing the creation.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/os_error.hpp"
#include "checkpoint/create_steps.hpp"
#include "checkpoint/file_mode.hpp"
#include "snapshot/pool.hpp"

namespace tarnwick::checkpoint::create {

// The first sizeof(size_t) bytes of the digest serve as the bucket hash, since a digest's leading
// bytes already vary with content. memcpy reads them without alignment concerns.
std::size_t KeptObjects::DigestHash::operator()(const base::Digest& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
}

// The writer is opened lazily under the mutex, so pool threads reading at once open it only once.
Result<const store::ObjectWriter*> KeptObjects::writer() {
    std::lock_guard lock(mutex_);
    // Opened on the first file read, so a creation that reads nothing makes no store.
    if (!writer_) {
        auto opened = store::ObjectWriter::open(root_);
        if (!opened) return fail(opened.error());
        writer_.emplace(std::move(*opened));
    }
    return &*writer_;
}

// This gives the snapshot pool a reader that streams each file into the store while it is hashed.
// The staged object is placed only when the pool calls commit.
snapshot::ContentReader KeptObjects::reader() {
    return [this](int fd, std::string_view relative, std::uint64_t size, unsigned char*,
                  std::size_t) -> Result<snapshot::ReadContent> {
        auto writer = this->writer();
        if (!writer) return fail(writer.error());
        auto staged = (*writer)->stage(fd, fs::path(std::string(relative)), size);
        if (!staged) return fail(std::move(staged.error()));
        snapshot::ReadContent out{staged->hash(), staged->size(), {}};
        // Shared, so a read the pool drops unplaced removes its staged file with it.
        auto held = std::make_shared<store::StagedObject>(std::move(*staged));
        // Each placement is recorded by digest, so write_new_objects can find content that was
        // already placed.
        out.commit = [this, held, w = *writer]() -> Status {
            auto placed = w->place(*held);
            if (!placed) return fail(placed.error());
            std::lock_guard lock(mutex_);
            auto [at, fresh] = placed_.emplace(held->hash(), *placed);
            // When a digest is already recorded, a real placement replaces an empty one, but an
            // empty result never replaces a real one. Example: two files with the same content
            // keep the first storage.
            if (!fresh && *placed) at->second = *placed;
            return {};
        };
        return out;
    };
}

// The outer nullopt means this creation never placed the digest; the inner value is what place
// returned for it.
std::optional<std::optional<store::ObjectStorage>> KeptObjects::find(const base::Digest& digest) const {
    std::lock_guard lock(mutex_);
    const auto found = placed_.find(digest);
    if (found == placed_.end()) return std::nullopt;
    return found->second;
}

// There is nothing to sync when no file was read or nothing was placed.
Status KeptObjects::sync() const {
    std::lock_guard lock(mutex_);
    if (!writer_ || placed_.empty()) return {};
    return writer_->sync();
}

// An unsettled file takes the base's hash, size and executable bit when the base row names an
// object and has a parseable hash and non-negative size. Otherwise it is dropped. The mode is
// rebuilt from S_IFREG, because only the executable bit matters to checkpoints.
std::vector<std::string> settle_from_base(snapshot::Snapshot& snapshot, const BaseLookup& base) {
    std::vector<std::string> warnings;
    bool dropped = false;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        auto& entry = snapshot.entry(i);
        if (entry.unsettled == snapshot::Unsettled::no) continue;
        const std::string path(snapshot.relative_path(i));
        const char* what = entry.unsettled == snapshot::Unsettled::vanished ? "vanished" : "kept changing";
        std::optional<BaseFile> before;
        if (base) before = base(path);
        std::optional<base::Digest> digest;
        if (before && before->object && before->size >= 0) digest = base::digest_from_hex(before->hash);
        if (digest) {
            entry.hash = *digest;
            entry.size = static_cast<std::uint64_t>(before->size);
            const bool executable = file_mode::executable(before->file_mode).value_or(false);
            entry.mode = S_IFREG | (executable ? 0755u : 0644u);
            // Nothing to read for it: the base's object is reused as it is.
            entry.from_cache = true;
            entry.unsettled = snapshot::Unsettled::no;
            warnings.push_back(path + " " + what + " while it was read; kept as in the previous checkpoint");
        } else {
            dropped = true;
            warnings.push_back(path + " " + what + " while it was read; left out until it settles");
        }
    }
    // Dropping happens once, after the loop, so indices stay valid while the loop runs.
    if (dropped) snapshot.drop_unsettled();
    return warnings;
}

// This re-reads the files the plan must store whose entries came from the stat cache. from_cache
// doubles as the pool's skip flag, so every file is marked to skip and only the wanted ones are
// cleared. The result tells the caller whether any of them read differently or stayed unsettled.
Result<bool> read_cached_changes(CreatePlan& plan, KeptObjects& kept) {
    snapshot::Snapshot& files = plan.files;
    std::vector<std::size_t> wanted;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (plan.sources[i] == ObjectSource::store && files.entry(i).from_cache) wanted.push_back(i);
    }
    if (wanted.empty()) return false;
    // Only the wanted files are left to the pool; the others keep what they have.
    std::vector<bool> was_cached(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        was_cached[i] = files.entry(i).from_cache;
        files.entry(i).from_cache = true;
    }
    std::vector<std::pair<base::Digest, std::uint64_t>> before;
    before.reserve(wanted.size());
    for (const std::size_t i : wanted) {
        before.emplace_back(files.digest(i), files.file_size(i));
        files.entry(i).from_cache = false;
    }
    // The pool opens files relative to this directory descriptor; when the open fails, the OS
    // error becomes the read's failure.
    const base::UniqueFd root_fd(::open(files.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Status read = root_fd.valid() ? snapshot::hash_entries(files, root_fd.get(), snapshot::worker_count(),
                                                           snapshot::default_pool_hooks(), nullptr,
                                                           snapshot::ReadMode{true, kept.reader()})
                                  : Status(fail(base::last_os_error()));
    // Flags are restored before the error check, so the entries are consistent even when the read
    // failed.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (was_cached[i] && files.entry(i).unsettled == snapshot::Unsettled::no) files.entry(i).from_cache = true;
    }
    if (!read) return fail(read.error());
    bool changed = false;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        const std::size_t i = wanted[k];
        // Wanted files now hold freshly read values, not cached ones.
        files.entry(i).from_cache = false;
        // Example: a cached size of 100 that reads as 120 bytes sets changed, as does a file left
        // unsettled.
        if (files.entry(i).unsettled != snapshot::Unsettled::no || files.digest(i) != before[k].first ||
            files.file_size(i) != before[k].second) {
            changed = true;
        }
    }
    return changed;
}

}  // namespace tarnwick::checkpoint::create
