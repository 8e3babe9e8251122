// What the catalogue's write-ahead log says about where it stands, read the way SQLite
// itself reads it: the log index's header through the connection's own shared-memory
// mapping, and the log file's header through SQLite's own file handle. The one place that
// depends on SQLite's private on-disk layout of the log and its index (format version
// 3007000); anything that does not match it gives nothing, never a guess. Best effort
// throughout: callers treat "nothing" as "cannot tell". One connection, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/sqlite.hpp"

namespace tarnwick::db::wal_probe {

using base::sqlite::Connection;

// Whether the main database is in write-ahead-log mode.
bool in_wal_mode(Connection& db);

struct LogPosition {
    std::array<unsigned char, 8> generation{};  // the log's two salts
    std::uint32_t max_frame = 0;                // the last committed frame, 0 when none
};

// Where the log stands as this connection's log index says, once the index header's two
// copies agree and its checksum holds; nothing when they do not settle. Only call in WAL
// mode with the index open: mapping it is otherwise what opens it.
std::optional<LogPosition> read_log_position(Connection& db);

// The generation written in the log file's own header.
std::optional<std::array<unsigned char, 8>> read_log_generation(Connection& db);

}  // namespace tarnwick::db::wal_probe
