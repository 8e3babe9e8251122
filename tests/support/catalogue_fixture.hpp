// Catalogue fixtures for the catalogue tools' tests: current catalogues made the engine's
// own way, raw SQLite files of other shapes, damaged copies, a snapshot of everything
// under `.tarnwick/` to prove that nothing changed, and the dispatcher's encoded answer.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "db/schema.hpp"
#include "ipc/handler.hpp"
#include "ipc/protocol.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {

inline fs::path catalogue_file(const fs::path& root) { return root / ".tarnwick" / "tarnwick.db"; }

inline void run_sql(base::sqlite::Connection& db, const std::string& sql) {
    auto done = db.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error();
}

// A current catalogue, opened and initialized the way checkpoint creation opens it.
inline base::sqlite::Connection current_catalogue(const fs::path& root) {
    fs::create_directories(root / ".tarnwick");
    auto db = db::open_catalogue(root);
    EXPECT_TRUE(db.has_value()) << db.error();
    return std::move(*db);
}

// A plain SQLite file at the catalogue's place holding exactly `sql` (no initialization),
// closed again, in rollback-journal mode.
inline void raw_catalogue(const fs::path& root, const std::string& sql) {
    fs::create_directories(root / ".tarnwick");
    auto db = base::sqlite::Connection::open(catalogue_file(root), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0);
    ASSERT_TRUE(db.has_value()) << db.error();
    if (!sql.empty()) run_sql(*db, sql);
}

// Every entry under `.tarnwick/` with its size and a digest of its bytes (directories as
// "<dir>", links as their target), to compare the state before and after a call that must
// change nothing.
inline std::map<std::string, std::string> metadata_state(const fs::path& root) {
    std::map<std::string, std::string> out;
    const fs::path dir = root / ".tarnwick";
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), dir).generic_string();
        if (it->is_symlink()) {
            out[rel] = "<link>" + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "<dir>";
        } else {
            const std::string bytes = read_file(it->path());
            out[rel] =
                std::to_string(bytes.size()) + " bytes, digest " + std::to_string(std::hash<std::string>{}(bytes));
        }
    }
    return out;
}

// The dispatcher's answer, encoded the way it goes on the wire, and parsed back.
inline std::string respond(ipc::EngineRequest request) {
    auto text = ipc::encode_response(ipc::handle(std::move(request)));
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

inline nlohmann::json respond_json(ipc::EngineRequest request) {
    return nlohmann::json::parse(respond(std::move(request)));
}

// Overwrites `count` bytes at `offset` of `path` with 0xFF.
inline void scribble(const fs::path& path, std::uintmax_t offset, std::size_t count) {
    std::string bytes = read_file(path);
    ASSERT_LE(offset + count, bytes.size());
    for (std::size_t i = 0; i < count; ++i) bytes[offset + i] = '\xFF';
    write_file(path, bytes);
}

}  // namespace tarnwick::test
