// Streaming pieces shared by the object store's writers and readers: the per-thread
// zstd contexts and 64 KiB buffers, the content check of an open file, and the copy or
// zstd decode of an object into an open file. Nothing here touches the catalogue.
//
// Each thread gets its own workspace, created on first use and kept until the thread
// ends, so one creation reuses one compression context for all of its files instead of
// building a new one per file. Functions here never hold a workspace across a call to
// another function that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <zstd.h>

#include "base/result.hpp"

namespace tarnwick::store::stream {

inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kZstd = "zstd";

struct Workspace {
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    ZSTD_CCtx* cctx = nullptr;
    ZSTD_DCtx* dctx = nullptr;
    std::vector<unsigned char> input;   // 64 KiB of file bytes
    std::vector<unsigned char> output;  // room for the whole compressed form of one input buffer
    std::vector<unsigned char> check;   // 64 KiB for read-back checks and decoding
};

Workspace& workspace();

// Reads the whole file behind `fd` from offset 0 (the descriptor's position is left
// alone), decoding one or more zstd frames when `compression` is "zstd", and checks that
// the content is exactly `size` bytes with the BLAKE3 digest `hash`. Returns the number
// of file bytes read, the object's stored size. Failures carry the store's messages
// ("backup object changed while being stored", "backup object hash mismatch while being
// stored") or the read or decode error's text.
Result<std::uint64_t> verify_fd(int fd, std::string_view hash, std::uint64_t size, std::string_view compression);

// Writes the content of the object behind `object_fd` ("none": its bytes; "zstd": the
// decoded stream) to `out_fd` at its current position.
Status copy_content(int object_fd, int out_fd, std::string_view compression);

// Hands the content of the object behind `object_fd` ("none": its bytes; "zstd": the
// decoded stream), read from its position, to `take` piece by piece; `take` returning
// false stops the reading early and successfully. Checks nothing against the catalogue:
// the caller hashes what it is given. Returns the number of file bytes read.
Result<std::uint64_t> read_content(int object_fd, std::string_view compression,
                                   const std::function<bool(const unsigned char*, std::size_t)>& take);

Status write_bytes(int fd, const unsigned char* data, std::size_t size);

std::string zstd_error(std::size_t code);

}  // namespace tarnwick::store::stream
