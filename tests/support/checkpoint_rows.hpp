// Catalogue rows written directly, for tests that need a history of checkpoints without
// taking real snapshots: checkpoints of either kind, their file rows and object rows.
// Every helper throws std::runtime_error with SQLite's text when a statement fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/sqlite.hpp"

namespace tarnwick::test {

namespace fs = std::filesystem;
using base::sqlite::Connection;

struct CheckpointRow {
    std::string id;
    std::string created_at;
    std::optional<std::string> engine_version = "rust-v2";
    std::int64_t pinned = 0;
    std::string trigger = "manual";
    std::int64_t total_size_bytes = 0;
    std::int64_t stored_size_bytes = 0;
};

// Creates `.tarnwick/` and opens the initialized catalogue.
Connection open_test_catalogue(const fs::path& root);

void insert_checkpoint(Connection& db, const CheckpointRow& row);
void insert_file(Connection& db, const std::string& checkpoint_id, const std::string& relative_path,
                 const std::optional<std::string>& object_hash, const std::string& storage_path = "");
// A catalogue row only; no object file is written.
void insert_object(Connection& db, const std::string& hash, std::int64_t ref_count, std::int64_t stored_size = 0);
void exec(Connection& db, const std::string& sql);

// Every value of the first column of `sql`, NULL as "NULL", integers in decimal.
std::vector<std::string> column(Connection& db, const std::string& sql);
std::string scalar(Connection& db, const std::string& sql);

// A 64-character hexadecimal object hash made from `seed`.
std::string fake_hash(int seed);

}  // namespace tarnwick::test
