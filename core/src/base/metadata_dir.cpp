#include "base/metadata_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/temp_files.hpp"

namespace tarnwick::base {
namespace {

constexpr const char* kLink = "metadata directory .tarnwick is a symbolic link";
constexpr std::string_view kGitignore = "*\n";

// The engine's temporary files directly in `.tarnwick/` or `.tarnwick/rust_objects/`
// (catalogue records, settings and metadata rewrites, the stat cache, the pid file) whose
// process is gone: a kill between their creation and their rename left them. A live
// process of that id may be another program that reuses it; its files wait for a later
// command.
void remove_orphaned_temps(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const auto owner = temp_files::writer_pid(entry->d_name);
        if (!owner || *owner == ::getpid() || !temp_files::writer_gone(*owner)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
}

}  // namespace

std::filesystem::path metadata_dir(const std::filesystem::path& root) { return root / ".tarnwick"; }

Status check_metadata_dir(const std::filesystem::path& root) {
    // Names nothing that could be looked at; whoever opens it refuses it in their own words.
    if (has_nul(root)) return {};
    struct stat st {};
    if (::lstat(metadata_dir(root).c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(last_os_error());
    }
    if (S_ISLNK(st.st_mode)) return fail(kLink);
    // What the system says of a path through a file.
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    return {};
}

Status ensure_metadata_dir(const std::filesystem::path& root) {
    if (has_nul(root)) return fail(os_error_text(EINVAL));
    const auto dir = metadata_dir(root);
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error());
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(last_os_error());
    if (S_ISLNK(st.st_mode)) return fail(kLink);
    // What the system says when a directory is to be made where a file stands.
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(EEXIST));
    remove_orphaned_temps(dir);
    // The record of the catalogue's clean state is written beside the store's objects.
    remove_orphaned_temps(dir / "rust_objects");
    const auto ignore = dir / ".gitignore";
    if (::lstat(ignore.c_str(), &st) == 0) {
        // Empty, it is one this function began and a kill cut short: it keeps nothing out.
        if (S_ISREG(st.st_mode) && st.st_size == 0) return write_file_replace(ignore, kGitignore);
        return {};
    }
    if (errno != ENOENT) return fail(last_os_error());
    // Exclusive, so a writer racing this one or a file put there by the user is kept.
    const int fd = ::open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return errno == EEXIST ? Status{} : fail(last_os_error());
    UniqueFd file(fd);
    if (auto written = write_full(file.get(), kGitignore); !written) return written;
    return file.close();
}

}  // namespace tarnwick::base
