// Files in the store that no catalogue row names: objects whose creation was killed or
// failed before its rows committed, objects whose row went in a sweep stopped before the
// file, and temporary files of killed writers. Only the layout's own level is looked at
// (`blake3/<2 hex>/<2 hex>/`), every directory opened with links refused.
//
// A file is a leftover when it is older than an hour, or when it is a temporary file whose
// writer is gone. Anything younger may belong to a creation still running: it writes and
// adopts object files before the transaction that catalogues them. Removal re-checks each
// file under the catalogue's write lock, so a row committed meanwhile keeps its file; a
// creation that adopted a file removed here finds it gone under its own lock and writes it
// again (catalogue_written_object).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/temp_files.hpp"
#include "store/layout.hpp"
#include "store/store.hpp"

namespace tarnwick::store {
namespace {

using base::UniqueFd;

constexpr std::int64_t kLeftoverAgeSeconds = 3600;

struct Candidate {
    std::string level;  // "<2 hex>/<2 hex>"
    std::string name;
    bool object = false;  // named as the object of its hash at its place
    std::uint64_t bytes = 0;
};

bool is_hex_pair(std::string_view name) {
    return name.size() == 2 && std::all_of(name.begin(), name.end(),
                                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

UniqueFd open_dir_below(int parent, const char* name) {
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in an open directory (the descriptor stays open).
std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> out;
    const int dup = ::dup(dir_fd);
    if (dup < 0) return out;
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
        ::close(dup);
        return out;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(dir);
    return out;
}

bool writer_gone(std::string_view name) {
    const auto owner = base::temp_files::writer_pid(name);
    return owner && *owner != ::getpid() && base::temp_files::writer_gone(*owner);
}

// Whether the file `name` in `dir_fd`, with metadata `st`, is a leftover apart from the
// row check that object names still need.
bool leftover_by_age_or_writer(std::string_view name, const struct stat& st, std::int64_t now) {
    if (now - static_cast<std::int64_t>(st.st_mtim.tv_sec) > kLeftoverAgeSeconds) return true;
    return writer_gone(name);
}

// Asks for the hash alone, so catalogues of any shape (the viewer reads older ones) answer.
Result<bool> has_row(Connection& db, std::string_view hash) {
    auto stmt = db.cached("SELECT 1 FROM cas_objects WHERE hash = ?");
    if (!stmt) return fail(stmt.error());
    if (auto b = (*stmt)->bind_text(1, hash); !b) return fail(b.error());
    auto row = (*stmt)->step();
    if (!row) return fail(row.error());
    return *row;
}

// Every leftover of the store as it stands.
Result<std::vector<Candidate>> find(const fs::path& root, Connection& db) {
    std::vector<Candidate> out;
    const UniqueFd store(::open(layout::store_root(root).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!store.valid()) return out;
    const UniqueFd objects = open_dir_below(store.get(), "blake3");
    if (!objects.valid()) return out;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (const auto& outer : names_in(objects.get())) {
        if (!is_hex_pair(outer)) continue;
        const UniqueFd outer_fd = open_dir_below(objects.get(), outer.c_str());
        if (!outer_fd.valid()) continue;
        for (const auto& inner : names_in(outer_fd.get())) {
            if (!is_hex_pair(inner)) continue;
            const UniqueFd inner_fd = open_dir_below(outer_fd.get(), inner.c_str());
            if (!inner_fd.valid()) continue;
            for (const auto& name : names_in(inner_fd.get())) {
                struct stat st {};
                if (::fstatat(inner_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
                    continue;
                }
                if (!leftover_by_age_or_writer(name, st, now)) continue;
                const bool object =
                    validate_hash(name) && name.compare(0, 2, outer) == 0 && name.compare(2, 2, inner) == 0;
                if (object) {
                    auto named = has_row(db, name);
                    if (!named) return fail(named.error());
                    if (*named) continue;
                }
                out.push_back(Candidate{outer + "/" + inner, name, object, static_cast<std::uint64_t>(st.st_size)});
            }
        }
    }
    return out;
}

}  // namespace

Result<Leftovers> find_leftovers(const fs::path& root, Connection& db) {
    auto found = find(root, db);
    if (!found) return fail(found.error());
    Leftovers out;
    for (const auto& c : *found) {
        ++out.count;
        out.bytes += c.bytes;
    }
    return out;
}

Result<Leftovers> remove_leftovers(const fs::path& root, Connection& db) {
    if (db.in_transaction()) return fail("the sweep of leftovers cannot run inside a transaction");
    auto found = find(root, db);
    if (!found) return fail(found.error());
    Leftovers out;
    if (found->empty()) return out;
    const UniqueFd objects(
        ::open((layout::store_root(root) / "blake3").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!objects.valid()) return out;
    auto lock = base::sqlite::Transaction::begin(db, "BEGIN IMMEDIATE");
    if (!lock) return fail(lock.error());
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    for (const auto& c : *found) {
        const UniqueFd dir = open_dir_below(objects.get(), c.level.c_str());
        if (!dir.valid()) continue;
        struct stat st {};
        if (::fstatat(dir.get(), c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !leftover_by_age_or_writer(c.name, st, now)) {
            continue;
        }
        if (c.object) {
            auto named = has_row(db, c.name);
            if (!named) return fail(named.error());
            if (*named) continue;
        }
        auto removed = remove_leftover_file(dir.get(), c.name);
        if (!removed) return fail(removed.error());
        if (!*removed) continue;
        ++out.count;
        out.bytes += **removed;
    }
    if (auto done = lock->commit(); !done) return fail(done.error());
    return out;
}

}  // namespace tarnwick::store
