// Reading many objects for a restore: their catalogue rows in batches, their files opened
// without any link below the store root, and their content copied into a temporary file
// and checked there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/hash.hpp"
#include "base/os_error.hpp"
#include "store/layout.hpp"
#include "store/store.hpp"
#include "store/stream.hpp"

namespace tarnwick::store {
namespace {

constexpr std::size_t kRowBatch = 2048;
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

// The decoded stream through one large buffer per thread, so a large file takes few writes.
Status decode_into(int in, int out) {
    thread_local std::unique_ptr<unsigned char[]> buffer;
    if (!buffer) buffer = std::make_unique_for_overwrite<unsigned char[]>(kDecodeBuffer);
    stream::Workspace& ws = stream::workspace();
    if (ws.dctx == nullptr) return fail("zstd context could not be created");
    ZSTD_DCtx_reset(ws.dctx, ZSTD_reset_session_only);
    bool frame_done = true;
    std::size_t pending = 0;
    for (;;) {
        auto n = stream::read_some(in, ws.input.data(), ws.input.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        ZSTD_inBuffer input{ws.input.data(), *n, 0};
        while (input.pos < input.size || !frame_done) {
            ZSTD_outBuffer output{buffer.get(), kDecodeBuffer, pending};
            const std::size_t hint = ZSTD_decompressStream(ws.dctx, &output, &input);
            if (ZSTD_isError(hint)) return fail(stream::zstd_error(hint));
            pending = output.pos;
            frame_done = hint == 0;
            if (pending == kDecodeBuffer) {
                if (auto w = stream::write_bytes(out, buffer.get(), pending); !w) return w;
                pending = 0;
                continue;
            }
            // Input used up with room left in the output: all it gave is flushed, and the
            // decoder needs the next chunk.
            if (input.pos == input.size) break;
        }
    }
    if (!frame_done) return fail("zstd stream ended inside a frame");
    if (pending > 0) return stream::write_bytes(out, buffer.get(), pending);
    return {};
}

}  // namespace

Result<std::unordered_map<std::string, ObjectRow>> object_rows(Connection& db, const std::vector<std::string>& hashes) {
    auto stmt = db.prepare(
        "SELECT o.hash, o.storage_path, o.compression, o.size FROM json_each(?) AS j "
        "JOIN cas_objects AS o ON o.hash = j.value");
    if (!stmt) return fail(stmt.error());
    std::unordered_map<std::string, ObjectRow> out;
    std::string list;
    for (std::size_t from = 0; from < hashes.size(); from += kRowBatch) {
        // Hashes reach here validated (hexadecimal), so none needs escaping in the list.
        list.assign("[");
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

std::optional<base::UniqueFd> ObjectReader::open(std::string_view hash, std::string_view storage_path) const {
    if (!objects_.valid() || hash.size() < 4 || !validate_hash(hash)) return std::nullopt;
    // Only the layout's own path: `.tarnwick/rust_objects/blake3/ab/cd/<hash>`.
    std::string below;
    below.append(hash.substr(0, 2)).append("/").append(hash.substr(2, 2)).append("/").append(hash);
    constexpr std::string_view kPrefix = ".tarnwick/rust_objects/blake3/";
    if (storage_path.size() != kPrefix.size() + below.size() || !storage_path.starts_with(kPrefix) ||
        storage_path.substr(kPrefix.size()) != below) {
        return std::nullopt;
    }
    base::UniqueFd fd(base::open_below(objects_.get(), below.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fd;
}

Status copy_verified(int object_fd, int out_fd, std::string_view hash, std::uint64_t size,
                     std::string_view compression) {
    if (compression == stream::kNone) {
        auto in_kernel = copy_in_kernel(object_fd, out_fd);
        if (!in_kernel) return fail(in_kernel.error());
        if (!*in_kernel) {
            if (::lseek(object_fd, 0, SEEK_SET) < 0) return fail(base::last_os_error());
            if (auto copied = stream::copy_content(object_fd, out_fd, stream::kNone); !copied) return copied;
        }
    } else if (compression == stream::kZstd) {
        if (auto decoded = decode_into(object_fd, out_fd); !decoded) return decoded;
    } else {
        return fail("backup object compression is unsupported");
    }
    // What reaches the target is what was read back from the file just written.
    auto checked = stream::verify_fd(out_fd, hash, size, stream::kNone);
    if (!checked) return fail(checked.error());
    return {};
}

}  // namespace tarnwick::store
