// Reading one object back out of the store: resolving its file and restoring its verified
// content onto a target path through a temporary file and one rename. The many objects of
// a full restore are read by read_many.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/temp_files.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "security/path_guard.hpp"
#include "store/layout.hpp"
#include "store/store.hpp"
#include "store/stream.hpp"

namespace tarnwick::store {
namespace {

constexpr const char* kMissingRow = "backup object missing from database";
constexpr int kTempAttempts = 16;

// The temporary restore file beside the target, made exclusively; the name carries the
// target's name, the process id and the clock plus the attempt number.
Result<std::pair<fs::path, base::UniqueFd>> create_restore_temp(const fs::path& directory, const fs::path& target) {
    const std::string raw_name = target.filename().native();
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        const base::UtcInstant now = base::utc_now();
        if (now.seconds < 0) return fail("system clock is set before the Unix epoch");
        const std::uint64_t nanos =
            static_cast<std::uint64_t>(now.seconds) * 1000000000ULL + now.nanos + static_cast<std::uint64_t>(attempt);
        const fs::path temp =
            directory / base::temp_files::restore_name(raw_name, static_cast<long>(::getpid()), nanos);
        const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::make_pair(temp, base::UniqueFd(fd));
        if (errno != EEXIST) return fail(base::last_os_error());
    }
    return fail("could not create temporary restore file");
}

}  // namespace

Result<fs::path> resolve_object(const fs::path& root, Connection& db, std::string_view hash) {
    if (auto valid = validate_hash(hash); !valid) return fail(valid.error());
    auto stmt = db.cached("SELECT storage_path FROM cas_objects WHERE hash = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = (*stmt)->bind_text(1, hash); !b) return fail(b.error());
    auto row = (*stmt)->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(kMissingRow);
    auto storage_path = (*stmt)->text(0);
    if (!storage_path) return fail(storage_path.error());

    auto file = security::resolve_under(root, *storage_path);
    if (!file) return fail("backup object path escaped project root");
    if (!base::stat_follow(*file)) return fail("backup object file missing");
    if (auto link = reject_symlink(*file); !link) return fail(link.error());
    // The stored path is only text; make sure the file it names really lies in the store.
    auto canonical_file = base::canonicalize(*file);
    if (!canonical_file) return fail(canonical_file.error());
    auto canonical_store = base::canonicalize(layout::store_root(root));
    if (!canonical_store) return fail(canonical_store.error());
    if (!base::path_starts_with(*canonical_file, *canonical_store)) {
        return fail("backup object path escaped object store");
    }
    return *file;
}

Status replace_target_with_temp(const fs::path& target, const fs::path& temp) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const std::string error = base::last_os_error();
        ::unlink(temp.c_str());
        return fail(error);
    }
    return {};
}

Status restore_object_to(const fs::path& root, Connection& db, std::string_view hash, const fs::path& target,
                         const std::function<mode_t(mode_t)>& permissions) {
    if (auto valid = validate_hash(hash); !valid) return valid;
    auto object = resolve_object(root, db, hash);
    if (!object) return fail(object.error());
    auto storage = object_storage_from_db(db, hash);
    if (!storage) return fail(storage.error());
    if (!*storage) return fail(kMissingRow);
    if (target.empty() || !target.has_filename()) return fail("restore target path has no parent");
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");

    auto temp = create_restore_temp(directory, target);
    if (!temp) return fail(temp.error());
    const fs::path& temp_path = temp->first;
    base::UniqueFd& temp_fd = temp->second;
    auto written = [&]() -> Status {
        if ((*storage)->compression != stream::kNone && (*storage)->compression != stream::kZstd) {
            return fail("backup object compression is unsupported");
        }
        auto source = base::open_read(*object);
        if (!source) return fail(source.error());
        // What reaches the target is what was read back from the temporary file.
        if (auto copied = copy_verified(source->get(), temp_fd.get(), hash, (*storage)->size, (*storage)->compression);
            !copied) {
            return copied;
        }
        struct stat made {};
        if (::fstat(temp_fd.get(), &made) != 0) return fail(base::last_os_error());
        mode_t bits = made.st_mode & 0777;
        if (const auto replaced = base::stat_nofollow(target); replaced && S_ISREG(replaced->st_mode)) {
            bits = replaced->st_mode & 0777;
        }
        if (permissions) bits = permissions(bits) & 0777;
        if (bits != (made.st_mode & 07777) && ::fchmod(temp_fd.get(), bits) != 0) return fail(base::last_os_error());
        // The content is on disk before the rename can make it the target's.
        if (::fdatasync(temp_fd.get()) != 0) return fail(base::last_os_error());
        return temp_fd.close();
    }();
    if (!written) {
        temp_fd = base::UniqueFd();
        ::unlink(temp_path.c_str());
        return written;
    }
    return replace_target_with_temp(target, temp_path);
}

}  // namespace tarnwick::store
