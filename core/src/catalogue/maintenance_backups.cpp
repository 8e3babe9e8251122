/*
 * Makes and prunes raw maintenance backups under the project root. create_raw_backup resolves the
 * backups directory through the path guard and refuses it if it is a symbolic link. It then
 * creates and restricts that directory, makes one new time-named subdirectory and copies the
 * database and its -wal and -shm siblings into it through copy_if_exists.
 * prune_maintenance_backups resolves the same directory, lists its subdirectories by name and
 * removes the oldest beyond kKeptBackups. It relies on backup_dir_name giving names whose byte
 * order is their time order.
 */
#include "catalogue/maintenance_backups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "security/path_guard.hpp"

namespace tarnwick::catalogue::maintenance {
namespace {

constexpr std::string_view kBackupsDir = ".tarnwick/db_maintenance_backups";

// Fails instead of returning a path when resolve_under reports that the joined path leaves root;
// creator and pruner both come through here, so they agree on the directory.
Result<std::filesystem::path> backups_dir(const std::filesystem::path& root) {
    auto dir = security::resolve_under(root, kBackupsDir);
    if (!dir) return fail("maintenance backup path escaped project root");
    return *dir;
}

// Appends to the whole file name rather than replacing an extension: tarnwick.db with "-wal" gives
// tarnwick.db-wal.
std::filesystem::path sibling(const std::filesystem::path& database, const char* suffix) {
    std::filesystem::path out = database;
    out += suffix;
    return out;
}

}  // namespace

std::string backup_dir_name(base::UtcInstant now) {
    std::string name;
    for (const char c : base::rfc3339_micros(now)) {
        if (c != '-' && c != ':' && c != '.') name.push_back(c);
    }
    return name;
}

Status restrict_dir_permissions(const std::filesystem::path& dir) { return base::set_mode(dir, 0700); }

Result<bool> copy_if_exists(const std::filesystem::path& source, const std::filesystem::path& target) {
    // A source that stat_follow cannot find is not an error: the call reports false and copies
    // nothing, which is how an absent -wal or -shm file is skipped.
    if (!base::stat_follow(source)) return false;
    if (base::is_symlink(source)) return fail(std::string(kRefusesSymlinks));
    if (auto copied = base::copy_file(source, target); !copied)
        return fail(base::failure_at("cannot copy", source, copied.error()));
    if (auto restricted = base::set_mode(target, 0600); !restricted) return fail(restricted.error());
    return true;
}

Result<std::filesystem::path> create_raw_backup(const std::filesystem::path& root,
                                                const std::filesystem::path& database) {
    auto parent = backups_dir(root);
    if (!parent) return fail(parent.error());
    // Checked before create_dir_all, so a link standing in for the backups directory is never
    // created through or has its mode changed.
    if (base::is_symlink(*parent)) return fail(std::string(kRefusesSymlinks));
    if (auto made = base::create_dir_all(*parent); !made)
        return fail(base::failure_at("cannot create", *parent, made.error()));
    if (auto restricted = restrict_dir_permissions(*parent); !restricted) return fail(restricted.error());

    const std::filesystem::path dir = *parent / backup_dir_name(base::utc_now());
    // A fresh directory only: copying into one that exists would overwrite an earlier
    // backup, or write wherever a planted link points.
    if (::mkdir(dir.c_str(), 0700) != 0) return fail(base::os_failure("cannot create", dir));
    if (auto restricted = restrict_dir_permissions(dir); !restricted) return fail(restricted.error());

    // Targets are always named tarnwick.db plus the suffix, whatever the database file is called;
    // the first failed copy ends the call with earlier copies left in the new directory.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const auto source = sibling(database, suffix);
        auto copied = copy_if_exists(source, dir / (std::string("tarnwick.db") + suffix));
        if (!copied) return fail(copied.error());
    }
    return dir;
}

Status prune_maintenance_backups(const std::filesystem::path& root) {
    auto parent = backups_dir(root);
    if (!parent) return fail(parent.error());
    struct stat st {};
    // lstat rather than stat, so a link at the backups path is seen as a link; a missing
    // directory, or a file in its path, means there is nothing to prune.
    if (::lstat(parent->c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return fail(base::os_failure("cannot look at", *parent));
    }
    if (S_ISLNK(st.st_mode)) return fail(std::string(kRefusesSymlinks));

    std::error_code ec;
    std::filesystem::directory_iterator it(*parent, ec);
    if (ec) return fail(base::os_failure("cannot list", *parent, ec.value()));
    std::vector<std::string> names;
    // An error while advancing ends the listing, and pruning goes on with the names gathered so
    // far; symlink_status keeps links to directories out of the count.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec || !std::filesystem::is_directory(status)) continue;
        names.push_back(it->path().filename().native());
    }
    if (names.size() <= kKeptBackups) return {};
    std::sort(names.begin(), names.end());
    // Sorted ascending, the oldest names come first: with five directories and kKeptBackups of 3
    // the loop removes names[0] and names[1]; the first failed removal is returned at once.
    for (std::size_t i = 0; i + kKeptBackups < names.size(); ++i) {
        if (auto removed = base::remove_dir_all(*parent / names[i]); !removed) return removed;
    }
    return {};
}

}  // namespace tarnwick::catalogue::maintenance
