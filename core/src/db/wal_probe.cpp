#include "db/wal_probe.hpp"

#include <sched.h>
#include <sqlite3.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>

namespace tarnwick::db::wal_probe {
namespace {

// SQLite's write-ahead log index: two copies of a 48-byte header (written second copy
// first, read first copy first), each with the log checksum over its first 40 bytes taken
// in native byte order.
constexpr int kIndexRegion = 32768;
constexpr std::uint32_t kIndexVersion = 3007000;
struct IndexHeader {
    std::uint32_t version;
    std::uint32_t unused;
    std::uint32_t change;
    std::uint8_t initialized;
    std::uint8_t big_endian_checksum;
    std::uint16_t page_size;
    std::uint32_t max_frame;
    std::uint32_t pages;
    std::uint32_t frame_checksum[2];
    unsigned char salts[8];
    std::uint32_t checksum[2];
};
static_assert(sizeof(IndexHeader) == 48);

// The log file's own 32-byte header: magic, version, page size, checkpoint sequence, two
// salts, then a checksum over the first 24 bytes (big-endian words when the magic's low
// bit is set, little-endian otherwise).
constexpr std::uint32_t kLogMagic = 0x377f0682;
constexpr std::size_t kLogHeaderSize = 32;
constexpr std::size_t kLogMagicAt = 0;
constexpr std::size_t kLogVersionAt = 4;
constexpr std::size_t kLogSaltsAt = 16;     // 8 bytes: the generation
constexpr std::size_t kLogChecksumAt = 24;  // two words over the bytes before it

std::uint32_t load_be(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t load_le(const unsigned char* p) {
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// SQLite's log checksum over `size` bytes (a multiple of 8).
void log_checksum(const unsigned char* data, std::size_t size, bool big_endian, std::uint32_t out[2]) {
    std::uint32_t s1 = 0, s2 = 0;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        s1 += (big_endian ? load_be(data + i) : load_le(data + i)) + s2;
        s2 += (big_endian ? load_be(data + i + 4) : load_le(data + i + 4)) + s1;
    }
    out[0] = s1;
    out[1] = s2;
}

// The header of the log index as this connection maps it, once both copies agree and the
// checksum holds; nothing when they do not settle. Only call in WAL mode with the index
// open: mapping it is otherwise what opens it.
std::optional<IndexHeader> read_index_header(Connection& db) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
        return std::nullopt;
    }
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, kIndexRegion, 0, &region) != SQLITE_OK || region == nullptr) {
        return std::nullopt;
    }
    const volatile unsigned char* bytes = static_cast<const volatile unsigned char*>(region);
    for (int attempt = 0; attempt < 100; ++attempt) {
        IndexHeader first{}, second{};
        auto* a = reinterpret_cast<unsigned char*>(&first);
        auto* b = reinterpret_cast<unsigned char*>(&second);
        for (std::size_t i = 0; i < sizeof first; ++i) a[i] = bytes[i];
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (std::size_t i = 0; i < sizeof second; ++i) b[i] = bytes[sizeof first + i];
        std::uint32_t sum[2];
        log_checksum(a, offsetof(IndexHeader, checksum), std::endian::native == std::endian::big, sum);
        if (std::memcmp(&first, &second, sizeof first) == 0 && first.initialized == 1 &&
            first.version == kIndexVersion && sum[0] == first.checksum[0] && sum[1] == first.checksum[1]) {
            return first;
        }
        ::sched_yield();
    }
    return std::nullopt;
}

}  // namespace

bool in_wal_mode(Connection& db) {
    auto mode = db.prepare("PRAGMA main.journal_mode");
    if (!mode) return false;
    auto row = mode->step();
    if (!row || !*row) return false;
    auto text = mode->text_view(0);
    return text && *text == "wal";
}

std::optional<LogPosition> read_log_position(Connection& db) {
    const auto header = read_index_header(db);
    if (!header) return std::nullopt;
    LogPosition position;
    std::memcpy(position.generation.data(), header->salts, position.generation.size());
    position.max_frame = header->max_frame;
    return position;
}

// The generation written in the log file's header, read through SQLite's own handle.
std::optional<std::array<unsigned char, 8>> read_log_generation(Connection& db) {
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
        log->pMethods == nullptr) {
        return std::nullopt;
    }
    unsigned char header[kLogHeaderSize];
    if (log->pMethods->xRead(log, header, sizeof header, 0) != SQLITE_OK) return std::nullopt;
    const std::uint32_t magic = load_be(header + kLogMagicAt);
    if ((magic & ~1u) != kLogMagic || load_be(header + kLogVersionAt) != kIndexVersion) return std::nullopt;
    std::uint32_t sum[2];
    log_checksum(header, kLogChecksumAt, (magic & 1u) != 0, sum);
    if (sum[0] != load_be(header + kLogChecksumAt) || sum[1] != load_be(header + kLogChecksumAt + 4))
        return std::nullopt;
    std::array<unsigned char, 8> generation{};
    std::memcpy(generation.data(), header + kLogSaltsAt, generation.size());
    return generation;
}

}  // namespace tarnwick::db::wal_probe
