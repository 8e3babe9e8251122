// The object writer of one creation: hash directories opened relative to the store's
// `blake3` directory with links refused (O_NOFOLLOW at every level), then one object
// written inside each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/hash.hpp"
#include "base/os_error.hpp"
#include "store/compressibility.hpp"
#include "store/content.hpp"
#include "store/layout.hpp"
#include "store/store.hpp"

namespace tarnwick::store {
namespace {

using base::UniqueFd;

constexpr std::string_view kStagingLevel = "0000";

// The directory `name` inside `dir_fd`, made when missing; a link there is refused.
// The flag tells whether it was made just now (and so is empty).
Result<std::pair<UniqueFd, bool>> open_or_make(int dir_fd, const std::string& name) {
    bool made = false;
    if (::mkdirat(dir_fd, name.c_str(), 0777) == 0) {
        made = true;
    } else if (errno != EEXIST) {
        return fail(base::last_os_error());
    }
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return std::make_pair(UniqueFd(fd), made);
    const int err = errno;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(layout::kSymlinkMessage);
    return fail(base::os_error_text(err));
}

}  // namespace

// First-level directories opened so far, by name, each with whether this writer made it;
// shared by the writing threads.
struct ObjectWriter::OpenLevels {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<UniqueFd, bool>> open;
    // Where objects are staged before their hash is known: the first hash level, so the
    // sweep of leftovers finds what a killed writer left there.
    std::optional<UniqueFd> staging;
    // Objects this writer placed, by hash, with how each is stored.
    std::unordered_map<std::string, ObjectStorage> placed;
};

ObjectWriter::ObjectWriter(UniqueFd objects, int pid)
    : objects_(std::move(objects)), pid_(pid), levels_(std::make_unique<OpenLevels>()) {}
ObjectWriter::ObjectWriter(ObjectWriter&&) noexcept = default;
ObjectWriter& ObjectWriter::operator=(ObjectWriter&&) noexcept = default;
ObjectWriter::~ObjectWriter() = default;

Result<ObjectWriter> ObjectWriter::open(const fs::path& root) {
    const fs::path objects = layout::store_root(root) / "blake3";
    if (auto made = layout::ensure_object_dir(root, objects); !made) return fail(made.error());
    const int fd = ::open(objects.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno == ELOOP ? std::string(layout::kSymlinkMessage) : base::last_os_error());
    return ObjectWriter(UniqueFd(fd), static_cast<int>(::getpid()));
}

Result<std::pair<int, bool>> ObjectWriter::first_level(std::string_view name) const {
    std::lock_guard<std::mutex> lock(levels_->mutex);
    auto found = levels_->open.find(std::string(name));
    if (found != levels_->open.end()) return std::make_pair(found->second.first.get(), found->second.second);
    auto opened = open_or_make(objects_.get(), std::string(name));
    if (!opened) return fail(opened.error());
    const int fd = opened->first.get();
    const bool made = opened->second;
    levels_->open.emplace(std::string(name), std::move(*opened));
    return std::make_pair(fd, made);
}

Result<std::pair<UniqueFd, bool>> ObjectWriter::open_hash_dir(std::string_view hash) const {
    auto first = first_level(hash.substr(0, 2));
    if (!first) return fail(first.error());
    const auto [outer, outer_made] = *first;
    const std::string second(hash.substr(2, 2));
    // Inside a first level this writer made, a second level is missing unless this writer
    // made it too: making it straight away saves the look that would fail. In a store
    // that was there before, most second levels exist, and looking first is cheaper.
    if (outer_made) return open_or_make(outer, second);
    const int fd = ::openat(outer, second.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return std::make_pair(UniqueFd(fd), false);
    if (errno != ENOENT) {
        const int err = errno;
        struct stat st {};
        if (::fstatat(outer, second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return fail(layout::kSymlinkMessage);
        }
        return fail(base::os_error_text(err));
    }
    return open_or_make(outer, second);
}

Result<ObjectStorage> ObjectWriter::write(const fs::path& source, std::string_view hash, std::uint64_t size) const {
    if (auto valid = validate_hash(hash); !valid) return fail(valid.error());
    // The source first, so a refused one leaves nothing made in the store.
    auto source_fd = content::open_source(source);
    if (!source_fd) return fail(source_fd.error());
    auto dir = open_hash_dir(hash);
    if (!dir) return fail(dir.error());
    const auto& [dir_fd, fresh] = *dir;
    const std::string name(hash);
    if (!fresh) {
        struct stat st {};
        if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // An object left by an earlier run is adopted once it checks out; one that does
            // not (cut short, damaged) and a link, which is not an object, are replaced by
            // the rename below.
            if (!S_ISLNK(st.st_mode)) {
                if (auto adopted = content::infer_at(dir_fd.get(), name, hash, size)) return adopted;
            }
        } else if (errno != ENOENT) {
            return fail(base::last_os_error());
        }
    }
    return content::write_verified(dir_fd.get(), name, hash, size, source_fd->get(),
                                   compressibility::attempt_for(source, size), pid_);
}

Result<StagedObject> ObjectWriter::stage(int source_fd, const fs::path& name, std::uint64_t size) const {
    int staging = -1;
    {
        std::lock_guard<std::mutex> lock(levels_->mutex);
        if (levels_->staging) staging = levels_->staging->get();
    }
    if (staging < 0) {
        auto dir = open_hash_dir(kStagingLevel);
        if (!dir) return fail(dir.error());
        std::lock_guard<std::mutex> lock(levels_->mutex);
        if (!levels_->staging) levels_->staging = std::move(dir->first);
        staging = levels_->staging->get();
    }
    return content::stage(staging, source_fd, size, compressibility::attempt_for(name, size), pid_);
}

Result<std::optional<ObjectStorage>> ObjectWriter::place(StagedObject& staged) const {
    const std::string hash = base::to_hex(staged.hash());
    {
        std::lock_guard<std::mutex> lock(levels_->mutex);
        if (auto found = levels_->placed.find(hash); found != levels_->placed.end()) {
            staged.discard();
            return std::optional<ObjectStorage>(found->second);
        }
    }
    auto dir = open_hash_dir(hash);
    if (!dir) return fail(dir.error());
    const auto& [dir_fd, fresh] = *dir;
    if (!fresh) {
        struct stat st {};
        if (::fstatat(dir_fd.get(), hash.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // Checked where it matters, once the catalogue tells whether a row vouches for it;
            // a link is no object and is replaced.
            if (!S_ISLNK(st.st_mode)) {
                staged.discard();
                return std::optional<ObjectStorage>();
            }
        } else if (errno != ENOENT) {
            return fail(base::last_os_error());
        }
    }
    if (auto placed = staged.place(dir_fd.get(), hash); !placed) return fail(placed.error());
    std::lock_guard<std::mutex> lock(levels_->mutex);
    // Two threads may place the same content at once; both files are whole objects.
    levels_->placed.emplace(hash, staged.storage());
    return std::optional<ObjectStorage>(staged.storage());
}

Result<ObjectStorage> ObjectWriter::adopt(std::string_view hash, std::uint64_t size) const {
    if (auto valid = validate_hash(hash); !valid) return fail(valid.error());
    auto dir = open_hash_dir(hash);
    if (!dir) return fail(dir.error());
    const std::string name(hash);
    struct stat st {};
    if (::fstatat(dir->first.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(base::last_os_error());
    if (S_ISLNK(st.st_mode)) return fail(layout::kSymlinkMessage);
    return content::infer_at(dir->first.get(), name, hash, size);
}

Status ObjectWriter::sync() const {
    if (::syncfs(objects_.get()) != 0) return fail(base::last_os_error());
    return {};
}

}  // namespace tarnwick::store
