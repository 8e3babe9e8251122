#include "store/stream.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/os_error.hpp"

namespace tarnwick::store::stream {
namespace {

constexpr const char* kNoContext = "zstd context could not be created";
constexpr const char* kTruncated = "zstd stream ended inside a frame";

}  // namespace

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
    thread_local Workspace ws;
    return ws;
}

std::string zstd_error(std::size_t code) { return ZSTD_getErrorName(code); }

Status write_bytes(int fd, const unsigned char* data, std::size_t size) {
    return base::write_full(fd, std::string_view(reinterpret_cast<const char*>(data), size));
}

namespace {

// Decodes the zstd frames of the file behind `fd` (from `offset` on with pread, or from
// its position with read when `offset` is null), handing each piece of content to
// `take`; stops early, successfully, when `take` returns false. Returns the number of
// file bytes read. A call that returns 0 has finished a frame with everything flushed;
// the decoder is only called again for more input (a further frame), since a call after
// that would begin the next frame.
template <class Take>
Result<std::uint64_t> decode(int fd, std::uint64_t* offset, Workspace& ws, Take take) {
    if (ws.dctx == nullptr) return fail(kNoContext);
    ZSTD_DCtx_reset(ws.dctx, ZSTD_reset_session_only);
    std::uint64_t read = 0;
    bool frame_done = true;
    for (;;) {
        auto n = offset != nullptr ? base::pread_some(fd, ws.input.data(), ws.input.size(), *offset + read)
                                   : base::read_some(fd, ws.input.data(), ws.input.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        read += *n;
        ZSTD_inBuffer in{ws.input.data(), *n, 0};
        while (in.pos < in.size || !frame_done) {
            ZSTD_outBuffer out{ws.check.data(), ws.check.size(), 0};
            const std::size_t hint = ZSTD_decompressStream(ws.dctx, &out, &in);
            if (ZSTD_isError(hint)) return fail(zstd_error(hint));
            if (out.pos > 0 && !take(ws.check.data(), out.pos)) return read;
            frame_done = hint == 0;
            // Input used up and room left over: the decoder needs the next chunk.
            if (in.pos == in.size && (frame_done || out.pos < out.size)) break;
        }
    }
    if (!frame_done) return fail(kTruncated);
    return read;
}

}  // namespace

Result<std::uint64_t> verify_fd(int fd, std::string_view hash, std::uint64_t size, std::string_view compression) {
    const bool zstd = compression == kZstd;
    if (!zstd && compression != kNone) return fail("backup object compression is unsupported");
    Workspace& ws = workspace();
    base::Blake3 hasher;
    std::uint64_t count = 0;
    // Once more bytes came out than announced the answer is known; reading on (possibly
    // through a decompression bomb) would only cost time.
    auto take = [&](const unsigned char* data, std::size_t n) {
        hasher.update(data, n);
        count += n;
        return count <= size;
    };
    std::uint64_t read = 0;
    if (!zstd) {
        for (;;) {
            auto n = base::pread_some(fd, ws.check.data(), ws.check.size(), read);
            if (!n) return fail(n.error());
            if (*n == 0) break;
            read += *n;
            if (!take(ws.check.data(), *n)) break;
        }
    } else {
        std::uint64_t start = 0;
        auto decoded = decode(fd, &start, ws, take);
        if (!decoded) return fail(decoded.error());
        read = *decoded;
    }
    if (count != size) return fail("backup object changed while being stored");
    if (hasher.hex() != hash) return fail("backup object hash mismatch while being stored");
    return read;
}

Result<std::uint64_t> read_content(int object_fd, std::string_view compression,
                                   const std::function<bool(const unsigned char*, std::size_t)>& take) {
    const bool zstd = compression == kZstd;
    if (!zstd && compression != kNone) return fail("backup object compression is unsupported");
    Workspace& ws = workspace();
    if (zstd) return decode(object_fd, nullptr, ws, take);
    std::uint64_t read = 0;
    for (;;) {
        auto n = base::read_some(object_fd, ws.input.data(), ws.input.size());
        if (!n) return fail(n.error());
        if (*n == 0) return read;
        read += *n;
        if (!take(ws.input.data(), *n)) return read;
    }
}

Status copy_content(int object_fd, int out_fd, std::string_view compression) {
    const bool zstd = compression == kZstd;
    if (!zstd && compression != kNone) return fail("backup object compression is unsupported");
    Workspace& ws = workspace();
    if (!zstd) {
        for (;;) {
            auto n = base::read_some(object_fd, ws.input.data(), ws.input.size());
            if (!n) return fail(n.error());
            if (*n == 0) return {};
            if (auto w = write_bytes(out_fd, ws.input.data(), *n); !w) return w;
        }
    }
    Status written;
    auto decoded = decode(object_fd, nullptr, ws, [&](const unsigned char* data, std::size_t n) {
        written = write_bytes(out_fd, data, n);
        return written.has_value();
    });
    if (!decoded) return fail(decoded.error());
    return written;
}

}  // namespace tarnwick::store::stream
