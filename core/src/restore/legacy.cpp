/*
 * Reads the legacy checkpoint layout. `checked_source` resolves a row's storage path under the
 * project root and accepts it only as a regular file with no link that lies, once canonicalised,
 * inside this checkpoint's `files` directory. `copy_replace` copies a source onto a target through
 * a temporary file created beside it and renamed over the target once synced.
 */
#include "restore/legacy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/os_error.hpp"
#include "base/temp_files.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "checkpoint/checkpoint.hpp"
#include "restore/target.hpp"
#include "security/path_guard.hpp"

namespace tarnwick::restore::legacy {
namespace {

// Shared by both ways a path can escape: an unsafe checkpoint id and a source resolving outside
// the checkpoint's files.
constexpr const char* kStorageRootEscape = "checkpoint storage path escaped storage root";

// Tries 16 names built from the pid and the time plus the attempt number. `O_EXCL` never opens an
// existing file, and only `EEXIST` moves on to the next name. `temp` holds the last name tried.
Result<base::UniqueFd> create_temp_beside(const fs::path& target, mode_t mode, fs::path& temp) {
    const fs::path dir = target.parent_path();
    const std::string name = target.filename().string();
    for (std::uint64_t attempt = 0; attempt < 16; ++attempt) {
        temp = dir / base::temp_files::restore_name(name, static_cast<long>(::getpid()), base::unix_nanos() + attempt);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return base::UniqueFd(fd);
        if (errno != EEXIST) return fail(base::last_os_error());
    }
    return fail("could not create temporary restore file");
}

}  // namespace

Result<fs::path> files_dir(const fs::path& root, std::string_view checkpoint_id) {
    // An id with separators or dot names would move the storage root itself.
    auto dir = checkpoint::legacy_checkpoint_dir(root, std::string(checkpoint_id));
    if (!dir) return fail(kStorageRootEscape);
    return *dir / "files";
}

Result<fs::path> checked_source(const fs::path& root, std::string_view checkpoint_id, std::string_view storage_path) {
    // A NUL would cut the path short at the system call, naming another file.
    auto source =
        storage_path.find('\0') == std::string_view::npos ? security::resolve_under(root, storage_path) : std::nullopt;
    if (!source) return fail("storage path escaped project root");
    // `stat_follow` follows links, so the separate link check below is still needed.
    const auto st = base::stat_follow(*source);
    // Only a regular file is a stored copy; reading a pipe or a device could block forever.
    if (!st || !S_ISREG(st->st_mode)) return fail("checkpoint file missing");
    if (auto checked = target::ensure_existing_path_has_no_symlink(*source); !checked) return fail(checked.error());
    auto dir = files_dir(root, checkpoint_id);
    if (!dir) return fail(dir.error());
    // Both sides are canonicalised before comparing. A storage path naming another checkpoint's
    // files lies under the root but not under this checkpoint's directory, and is refused.
    auto canonical_source = base::canonicalize(*source);
    if (!canonical_source) return fail(canonical_source.error());
    auto canonical_dir = base::canonicalize(*dir);
    if (!canonical_dir) return fail(canonical_dir.error());
    if (!base::path_starts_with(*canonical_source, *canonical_dir)) return fail(kStorageRootEscape);
    // The path is returned as resolved under the root, not in its canonical form.
    return *source;
}

Status copy_replace(const fs::path& source, const fs::path& target) {
    auto in = base::open_read(source);
    if (!in) return fail(in.error());
    struct stat st {};
    // The mode is read from the opened descriptor, so it belongs to the file actually copied.
    if (::fstat(in->get(), &st) != 0) return fail(base::last_os_error());
    fs::path temp;
    // The temporary starts as 0600 and gets the source's bits only once its content is complete.
    auto out = create_temp_beside(target, 0600, temp);
    if (!out) return fail(out.error());

    auto copied = [&]() -> Status {
        unsigned char buffer[base::kStreamBuffer];
        for (;;) {
            auto n = base::read_some(in->get(), buffer, sizeof buffer);
            if (!n) return fail(n.error());
            // A zero-length read is end of file.
            if (*n == 0) break;
            auto w = base::write_full(out->get(), std::string_view(reinterpret_cast<const char*>(buffer), *n));
            if (!w) return w;
        }
        // The mask keeps the setuid, setgid and sticky bits along with the permissions.
        if (::fchmod(out->get(), st.st_mode & 07777) != 0) return fail(base::last_os_error());
        // The copy is on disk before the rename can make it the target's.
        if (::fdatasync(out->get()) != 0) return fail(base::last_os_error());
        if (auto closed = out->close(); !closed) return closed;
        // Both files share a directory, so the rename replaces the target in one step.
        if (::rename(temp.c_str(), target.c_str()) != 0) return fail(base::last_os_error());
        return {};
    }();
    // On any failure the temporary is removed and the target is left as it was. An unclosed
    // descriptor closes when `out` goes.
    if (!copied) ::unlink(temp.c_str());
    return copied;
}

}  // namespace tarnwick::restore::legacy
