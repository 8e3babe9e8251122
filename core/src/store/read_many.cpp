// Reading many objects for a restore: their catalogue rows in batches, their files opened
// without any link below the store root, and their content copied into a temporary file
// and checked (read back, or decoded and checked in memory).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/os_error.hpp"
#include "store/layout.hpp"
#include "store/store.hpp"
#include "store/stream.hpp"

namespace tarnwick::store {
namespace {

constexpr std::size_t kRowBatch = 2048;
// The table is read whole when it holds at most this many rows per object wanted.
constexpr std::int64_t kScanRatio = 4;
constexpr std::size_t kCopyChunk = std::size_t{1} << 30;
constexpr std::size_t kDecodeBuffer = std::size_t{1} << 20;

std::uint64_t non_negative(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

// Plain bytes, copied by the kernel; false when the file system cannot (the caller then
// copies through memory, from the start).
Result<bool> copy_in_kernel(int in, int out) {
    loff_t in_offset = 0;
    for (bool first = true;; first = false) {
        const ssize_t n = ::copy_file_range(in, &in_offset, out, nullptr, kCopyChunk, 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (first && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) return false;
        return fail(base::last_os_error());
    }
}

constexpr const char* kChanged = "backup object changed while being stored";
constexpr const char* kMismatch = "backup object hash mismatch while being stored";

// A zstd object decoded and checked in memory, then written to `out` (or, when `out` is -1,
// only checked): the bytes checked are the bytes handed to the file, so nothing is read
// back. The decoded stream goes through one large buffer per thread, hashed and written
// each time it fills and at the end, so an object of up to a buffer's worth (most of a
// source tree) takes one decode and one write. An object file is never rewritten in
// place, so its length when opened is its length: it is read up to that, with no read
// spent on finding its end.
unsigned char* plain_buffer() {
    thread_local std::vector<unsigned char> buffer;
    if (buffer.empty()) buffer.resize(kDecodeBuffer);
    return buffer.data();
}

Result<std::uint64_t> length_of(int fd, std::optional<std::uint64_t> known) {
    if (known) return *known;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(base::last_os_error());
    return static_cast<std::uint64_t>(st.st_size);
}

// A plain object of at most a buffer's worth, read in one piece, checked in memory and
// written: the bytes checked are the bytes handed to the file.
Status copy_small_plain(int in, int out, std::string_view hash, std::uint64_t size, std::uint64_t stored) {
    if (stored != size) return fail(kChanged);
    unsigned char* plain = plain_buffer();
    std::size_t have = 0;
    while (have < stored) {
        auto n = base::pread_some(in, plain + have, static_cast<std::size_t>(stored) - have, have);
        if (!n) return fail(n.error());
        if (*n == 0) return fail(kChanged);
        have += *n;
    }
    base::Blake3 hasher;
    hasher.update(plain, have);
    if (hasher.hex() != hash) return fail(kMismatch);
    return stream::write_bytes(out, plain, have);
}

Status decode_verified(int in, int out, std::string_view hash, std::uint64_t size,
                       std::optional<std::uint64_t> stored_length) {
    unsigned char* plain = plain_buffer();
    stream::Workspace& ws = stream::workspace();
    if (ws.dctx == nullptr) return fail("zstd context could not be created");
    auto length = length_of(in, stored_length);
    if (!length) return fail(std::move(length.error()));
    const std::uint64_t stored = *length;
    ZSTD_DCtx_reset(ws.dctx, ZSTD_reset_session_only);
    base::Blake3 hasher;
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    bool frame_done = true;
    std::size_t pending = 0;
    auto flush = [&]() -> Status {
        count += pending;
        // Past the announced size the answer is known; decoding on (possibly through a
        // decompression bomb) would only cost time and disk.
        if (count > size) return fail(kChanged);
        hasher.update(plain, pending);
        auto w = out < 0 ? Status() : stream::write_bytes(out, plain, pending);
        pending = 0;
        return w;
    };
    while (offset < stored) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(ws.input.size(), stored - offset));
        auto n = base::pread_some(in, ws.input.data(), want, offset);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        offset += *n;
        ZSTD_inBuffer input{ws.input.data(), *n, 0};
        while (input.pos < input.size || !frame_done) {
            ZSTD_outBuffer output{plain, kDecodeBuffer, pending};
            const std::size_t hint = ZSTD_decompressStream(ws.dctx, &output, &input);
            if (ZSTD_isError(hint)) return fail(stream::zstd_error(hint));
            pending = output.pos;
            frame_done = hint == 0;
            if (pending == kDecodeBuffer) {
                if (auto w = flush(); !w) return w;
                continue;
            }
            // Input used up with room left in the output: all it gave is flushed, and the
            // decoder needs the next chunk.
            if (input.pos == input.size) break;
        }
    }
    if (!frame_done) return fail("zstd stream ended inside a frame");
    if (auto w = flush(); !w) return w;
    if (count != size) return fail(kChanged);
    if (hasher.hex() != hash) return fail(kMismatch);
    return {};
}

// Reads the row of each object in `wanted` from one pass over the whole table, cheaper
// than a lookup per object when most of the table is wanted. Fails on anything the table
// holds that a lookup might never have met, so the caller can look up instead.
Result<std::unordered_map<std::string, ObjectRow>> scanned_rows(Connection& db,
                                                                const std::unordered_set<std::string_view>& wanted) {
    auto stmt = db.prepare("SELECT hash, storage_path, compression, size FROM cas_objects");
    if (!stmt) return fail(stmt.error());
    std::unordered_map<std::string, ObjectRow> out;
    out.reserve(wanted.size());
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        // A hash stored as anything but text is never equal to a wanted one.
        auto hash = stmt->text_view(0);
        if (!hash || !wanted.contains(*hash)) continue;
        auto storage_path = stmt->text(1);
        auto compression = stmt->text(2);
        auto size = stmt->opt_integer(3);
        if (!storage_path || !compression || !size) continue;  // the checked way reports it
        out.emplace(std::string(*hash),
                    ObjectRow{std::move(*storage_path), std::move(*compression), non_negative(size->value_or(0))});
    }
    return out;
}

// The table's rows, or more: a bound that costs one step down its tree.
Result<std::int64_t> row_bound(Connection& db) {
    auto stmt = db.prepare("SELECT max(rowid) FROM cas_objects");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    auto bound = stmt->opt_integer(0);
    if (!bound) return fail(bound.error());
    return bound->value_or(0);
}

}  // namespace

Result<std::unordered_map<std::string, ObjectRow>> object_rows(Connection& db, const std::vector<std::string>& hashes) {
    // A restore of a whole tree wants most objects of the store: one pass over the table
    // then costs less than a lookup per object through the hash index.
    const std::unordered_set<std::string_view> wanted(hashes.begin(), hashes.end());
    if (!wanted.empty()) {
        auto bound = row_bound(db);
        if (bound && *bound <= kScanRatio * static_cast<std::int64_t>(wanted.size())) {
            if (auto scanned = scanned_rows(db, wanted)) return scanned;
        }
    }
    auto stmt = db.prepare(
        "SELECT o.hash, o.storage_path, o.compression, o.size FROM json_each(?) AS j "
        "JOIN cas_objects AS o ON o.hash = j.value");
    if (!stmt) return fail(stmt.error());
    std::unordered_map<std::string, ObjectRow> out;
    std::string list;
    for (std::size_t from = 0; from < hashes.size(); from += kRowBatch) {
        // Hashes reach here validated (hexadecimal), so none needs escaping in the list.
        list.clear();
        list.push_back('[');
        for (std::size_t k = from; k < std::min(hashes.size(), from + kRowBatch); ++k) {
            if (list.size() > 1) list += ',';
            list.append("\"").append(hashes[k]).append("\"");
        }
        list += ']';
        stmt->reset();
        if (auto b = stmt->bind_text(1, list); !b) return fail(b.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            auto hash = stmt->text(0);
            auto storage_path = stmt->text(1);
            auto compression = stmt->text(2);
            auto size = stmt->opt_integer(3);
            if (!hash || !storage_path || !compression || !size) continue;  // the checked way reports it
            out.emplace(std::move(*hash),
                        ObjectRow{std::move(*storage_path), std::move(*compression), non_negative(size->value_or(0))});
        }
    }
    return out;
}

ObjectReader::ObjectReader(const fs::path& root) {
    // The store root as the project has it (a link to it is followed, as the checked way
    // follows it); from there on no link.
    base::UniqueFd store(::open(layout::store_root(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!store.valid()) return;
    objects_ = base::UniqueFd(::openat(store.get(), "blake3", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string> ObjectReader::below(std::string_view hash, std::string_view storage_path) const {
    if (!objects_.valid() || hash.size() < 4 || !validate_hash(hash)) return std::nullopt;
    // Only the layout's own path: `.tarnwick/rust_objects/blake3/ab/cd/<hash>`.
    std::string out;
    out.append(hash.substr(0, 2)).append("/").append(hash.substr(2, 2)).append("/").append(hash);
    constexpr std::string_view kPrefix = ".tarnwick/rust_objects/blake3/";
    if (storage_path.size() != kPrefix.size() + out.size() || !storage_path.starts_with(kPrefix) ||
        storage_path.substr(kPrefix.size()) != out) {
        return std::nullopt;
    }
    return out;
}

bool ObjectReader::in_layout(std::string_view hash, std::string_view storage_path) const {
    return below(hash, storage_path).has_value();
}

bool ObjectReader::present(std::string_view hash, std::string_view storage_path) const {
    const auto path = below(hash, storage_path);
    struct stat st {};
    return path && ::fstatat(objects_.get(), path->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::optional<base::UniqueFd> ObjectReader::open(std::string_view hash, std::string_view storage_path,
                                                 std::uint64_t* length) const {
    const auto path = below(hash, storage_path);
    if (!path) return std::nullopt;
    base::UniqueFd fd(base::open_below(objects_.get(), path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (length != nullptr) *length = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

namespace {

// The checks share their texts with the store's write, where a source file changing under
// the writer is the likely cause. An object read back was verified when it was stored, so
// here it is the object file that does not hold what its row says (damaged, or a row that
// names another object's file).
Status read_back(Status checked) {
    if (!checked && checked.error() == kChanged) {
        return fail("stored backup object does not match its catalogue row: its size differs");
    }
    if (!checked && checked.error() == kMismatch) {
        return fail("stored backup object does not match its catalogue row: its content differs");
    }
    return checked;
}

Status copy_checked(int object_fd, int out_fd, std::string_view hash, std::uint64_t size, std::string_view compression,
                    std::optional<std::uint64_t> stored_length);

}  // namespace

Status verify_object(int object_fd, std::string_view hash, std::uint64_t size, std::string_view compression) {
    if (compression == stream::kZstd) return read_back(decode_verified(object_fd, -1, hash, size, std::nullopt));
    auto read = stream::verify_fd(object_fd, hash, size, compression);
    if (!read) return read_back(fail(read.error()));
    return {};
}

Status copy_verified(int object_fd, int out_fd, std::string_view hash, std::uint64_t size, std::string_view compression,
                     std::optional<std::uint64_t> stored_length) {
    return read_back(copy_checked(object_fd, out_fd, hash, size, compression, stored_length));
}

namespace {

Status copy_checked(int object_fd, int out_fd, std::string_view hash, std::uint64_t size, std::string_view compression,
                    std::optional<std::uint64_t> stored_length) {
    if (compression == stream::kNone) {
        // Most files of a source tree: one read and one write cost less than a copy in
        // the kernel and a read back.
        auto length = length_of(object_fd, stored_length);
        if (!length) return fail(std::move(length.error()));
        if (*length <= kDecodeBuffer) return copy_small_plain(object_fd, out_fd, hash, size, *length);
        auto in_kernel = copy_in_kernel(object_fd, out_fd);
        if (!in_kernel) return fail(in_kernel.error());
        if (!*in_kernel) {
            if (::lseek(object_fd, 0, SEEK_SET) < 0) return fail(base::last_os_error());
            if (auto copied = stream::copy_content(object_fd, out_fd, stream::kNone); !copied) return copied;
        }
    } else if (compression == stream::kZstd) {
        return decode_verified(object_fd, out_fd, hash, size, stored_length);
    } else {
        return fail("backup object compression is unsupported");
    }
    // Bytes the kernel copied passed through no check: what reaches the target is what is
    // read back from the file just written.
    auto checked = stream::verify_fd(out_fd, hash, size, stream::kNone);
    if (!checked) return fail(checked.error());
    return {};
}

}  // namespace

}  // namespace tarnwick::store
