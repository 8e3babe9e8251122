// Everything the store ever deletes goes through here. What is deleted is derived from
// validated names only (an object's hash, a checkpoint's id), never from a path text
// stored in the catalogue, and is checked to be what it claims before it goes: an object
// file is unlinked only as a regular file reached from the store root with links refused
// at every level, and a legacy directory only as one entry of the legacy storage root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "store/layout.hpp"
#include "store/store.hpp"

namespace tarnwick::store {
namespace {

// One directory level below `parent`, links refused. Nothing when it does not exist.
Result<std::optional<base::UniqueFd>> open_level(int parent, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return std::optional<base::UniqueFd>(base::UniqueFd(fd));
    if (errno == ENOENT) return std::optional<base::UniqueFd>();
    if (errno == ELOOP) return fail(layout::kSymlinkMessage);
    // A link refused with O_DIRECTORY may be reported as ENOTDIR rather than ELOOP.
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return fail(layout::kSymlinkMessage);
    return fail(base::last_os_error());
}

}  // namespace

namespace {

// Finds the object file of `hash` as `remove_object_file` describes, and removes it when
// `remove` is set. False when there is no file.
Result<bool> object_file(const fs::path& root, std::string_view hash, bool remove) {
    if (auto valid = validate_hash(hash); !valid) return fail(valid.error());
    if (base::has_nul(root)) return fail(base::os_error_text(EINVAL));
    const fs::path store = layout::store_root(root);
    const int store_fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (store_fd < 0) {
        if (errno == ENOENT) return false;
        if (errno == ELOOP) return fail(layout::kSymlinkMessage);
        return fail(base::last_os_error());
    }
    const base::UniqueFd store_dir(store_fd);
    const std::string names[] = {"blake3", std::string(hash.substr(0, 2)), std::string(hash.substr(2, 2))};
    std::optional<base::UniqueFd> levels[3];
    int parent = store_dir.get();
    for (int i = 0; i < 3; ++i) {
        auto level = open_level(parent, names[i]);
        if (!level) return fail(level.error());
        if (!*level) return false;
        levels[i] = std::move(*level);
        parent = levels[i]->get();
    }

    const std::string name(hash);
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return fail(base::last_os_error());
    }
    if (S_ISLNK(st.st_mode)) return fail(layout::kSymlinkMessage);
    if (!S_ISREG(st.st_mode)) return fail("backup object file is not a regular file");
    if (!remove) return true;
    if (::unlinkat(parent, name.c_str(), 0) != 0) return fail(base::last_os_error());

    // The hash directories go while they are empty; the first that is not ends the walk,
    // and the store root itself always stays.
    const int parents[] = {levels[1]->get(), levels[0]->get(), store_dir.get()};
    for (int i = 2; i >= 0; --i) {
        if (::unlinkat(parents[2 - i], names[i].c_str(), AT_REMOVEDIR) != 0) break;
    }
    return true;
}

}  // namespace

Result<bool> remove_object_file(const fs::path& root, std::string_view hash) { return object_file(root, hash, true); }

Result<bool> check_object_file(const fs::path& root, std::string_view hash) { return object_file(root, hash, false); }

Result<std::optional<std::uint64_t>> remove_leftover_file(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<std::uint64_t>();
        return fail(base::last_os_error());
    }
    if (!S_ISREG(st.st_mode)) return std::optional<std::uint64_t>();
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
        if (errno == ENOENT) return std::optional<std::uint64_t>();
        return fail(base::last_os_error());
    }
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

Status remove_legacy_checkpoint_dir(const fs::path& root, const fs::path& dir) {
    if (base::has_nul(root) || base::has_nul(dir)) return fail(base::os_error_text(EINVAL));
    // Only `<root>/.tarnwick/rust_checkpoints/<one plain name>`, as the layout forms it.
    const std::string name = dir.filename().native();
    const bool plain = !name.empty() && name != "." && name != ".." && name.find('\\') == std::string::npos;
    if (!plain || dir.parent_path() != root / ".tarnwick" / "rust_checkpoints") {
        return fail("checkpoint storage path escaped storage root");
    }
    auto st = base::stat_nofollow(dir);
    if (!st) return errno == ENOENT ? Status{} : fail(st.error());
    // A link in the directory's place goes alone; what it points to is not the store's.
    if (S_ISLNK(st->st_mode)) return base::remove_file(dir);
    return base::remove_dir_all(dir);
}

}  // namespace tarnwick::store
