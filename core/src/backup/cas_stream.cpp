/*
 * Streams backup object bytes through a per-thread set of zstd contexts and buffers. verify_fd
 * rereads a stored object by offset, hashes its decoded content with BLAKE3, and checks both its
 * length and its hash. copy_content decodes an object onto another descriptor. Both accept only
 * the kNone and kZstd compression names. The shared Workspace is reused across calls on one
 * thread, so the decompression context is reset before each use.
 */
#include "backup/cas_stream.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/os_error.hpp"

namespace tarnwick::backup::cas::stream {
namespace {

constexpr const char* kNoContext = "zstd context could not be created";
constexpr const char* kTruncated = "zstd stream ended inside a frame";

}  // namespace

// input is sized to the stream buffer and output to zstd's worst-case compressed size for that
// much input. check holds plain or decoded bytes. The contexts may be null, and each user tests
// for that before use.
Workspace::Workspace()
    : cctx(ZSTD_createCCtx()),
      dctx(ZSTD_createDCtx()),
      input(base::kStreamBuffer),
      output(ZSTD_compressBound(base::kStreamBuffer)),
      check(base::kStreamBuffer) {}

Workspace::~Workspace() {
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
}

Workspace& workspace() {
    // One per thread, built on first use and destroyed at thread exit, so threads never share
    // contexts or buffers.
    thread_local Workspace ws;
    return ws;
}

std::string zstd_error(std::size_t code) { return ZSTD_getErrorName(code); }

// Returns 0 at end of file. A short read is returned as it is; only EINTR is retried.
Result<std::size_t> read_some(int fd, unsigned char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(base::last_os_error());
    }
}

// pread does not move the descriptor's file offset, so verify_fd reads from byte 0 without
// disturbing the caller's position.
Result<std::size_t> pread_some(int fd, unsigned char* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(base::last_os_error());
    }
}

Status write_bytes(int fd, const unsigned char* data, std::size_t size) {
    return base::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
}

// Returns the count of raw bytes read from fd, which for zstd is the compressed length, not the
// decoded size.
Result<std::uint64_t> verify_fd(int fd, std::string_view hash, std::uint64_t size, std::string_view compression) {
    const bool zstd = compression == kZstd;
    if (!zstd && compression != kNone) return fail("backup object compression is unsupported");
    Workspace& ws = workspace();
    base::Blake3 hasher;
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    // Once more bytes came out than announced the answer is known; reading on (possibly
    // through a decompression bomb) would only cost time.
    auto take = [&](const unsigned char* data, std::size_t n) {
        hasher.update(data, n);
        count += n;
        // Turns false once more than size bytes were seen. For example, with size 100, a 120-byte
        // chunk stops the read, and count != size then fails.
        return count <= size;
    };
    if (!zstd) {
        for (;;) {
            auto n = pread_some(fd, ws.check.data(), ws.check.size(), offset);
            if (!n) return fail(n.error());
            if (*n == 0) break;
            offset += *n;
            if (!take(ws.check.data(), *n)) break;
        }
    } else {
        if (ws.dctx == nullptr) return fail(kNoContext);
        // A session-only reset drops frame state left from an earlier call on this thread and
        // keeps the context's parameters.
        ZSTD_DCtx_reset(ws.dctx, ZSTD_reset_session_only);
        std::size_t pending = 0;  // non-zero while a frame is unfinished
        bool over = false;
        while (!over) {
            auto n = pread_some(fd, ws.input.data(), ws.input.size(), offset);
            if (!n) return fail(n.error());
            if (*n == 0) {
                // Input ended while the decoder still expected more bytes of a frame.
                if (pending != 0) return fail(kTruncated);
                break;
            }
            offset += *n;
            ZSTD_inBuffer in{ws.input.data(), *n, 0};
            for (;;) {
                ZSTD_outBuffer out{ws.check.data(), ws.check.size(), 0};
                // A zero return means the current frame is fully decoded and flushed; any other
                // non-error value means more is expected.
                pending = ZSTD_decompressStream(ws.dctx, &out, &in);
                if (ZSTD_isError(pending)) return fail(zstd_error(pending));
                if (!take(ws.check.data(), out.pos)) {
                    over = true;
                    break;
                }
                // A full output buffer may mean the decoder holds more for the same input.
                if (in.pos == in.size && out.pos < out.size) break;
            }
        }
    }
    // Content that is too short or too long fails here; the hash is compared only when the length
    // matches.
    if (count != size) return fail("backup object changed while being stored");
    if (hasher.hex() != hash) return fail("backup object hash mismatch while being stored");
    return offset;
}

Status copy_content(int object_fd, int out_fd, std::string_view compression) {
    const bool zstd = compression == kZstd;
    if (!zstd && compression != kNone) return fail("backup object compression is unsupported");
    Workspace& ws = workspace();
    if (!zstd) {
        for (;;) {
            auto n = read_some(object_fd, ws.input.data(), ws.input.size());
            if (!n) return fail(n.error());
            // Plain content is copied as read until end of file.
            if (*n == 0) return {};
            if (auto w = write_bytes(out_fd, ws.input.data(), *n); !w) return w;
        }
    }
    if (ws.dctx == nullptr) return fail(kNoContext);
    ZSTD_DCtx_reset(ws.dctx, ZSTD_reset_session_only);
    std::size_t pending = 0;
    for (;;) {
        auto n = read_some(object_fd, ws.input.data(), ws.input.size());
        if (!n) return fail(n.error());
        if (*n == 0) return pending == 0 ? Status{} : fail(kTruncated);
        ZSTD_inBuffer in{ws.input.data(), *n, 0};
        for (;;) {
            ZSTD_outBuffer out{ws.check.data(), ws.check.size(), 0};
            pending = ZSTD_decompressStream(ws.dctx, &out, &in);
            if (ZSTD_isError(pending)) return fail(zstd_error(pending));
            // Each decoded chunk is written as it comes, with no size cap, so the output is as
            // long as the stream decodes to.
            if (auto w = write_bytes(out_fd, ws.check.data(), out.pos); !w) return w;
            if (in.pos == in.size && out.pos < out.size) break;
        }
    }
}

}  // namespace tarnwick::backup::cas::stream
