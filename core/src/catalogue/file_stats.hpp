// Sizes of a catalogue's three files (the database, its -wal and its -shm beside it), as
// the viewer and the maintenance report them. Measuring never fails: a file whose
// metadata cannot be read counts 0.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/json_writer.hpp"

namespace tarnwick::catalogue {

struct DbFileStats {
    std::int64_t database_bytes = 0;
    std::int64_t wal_bytes = 0;
    std::int64_t shm_bytes = 0;
    // The sum of the three, saturated at the signed 64-bit limit.
    std::int64_t total_bytes = 0;

    bool operator==(const DbFileStats&) const = default;

    // {"database_bytes","wal_bytes","shm_bytes","total_bytes"}
    void write(base::JsonWriter& w) const;
};

// Follows links, as opening the database would.
DbFileStats measure_db_files(const std::filesystem::path& database);

}  // namespace tarnwick::catalogue
