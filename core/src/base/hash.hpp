// BLAKE3 and SHA-256 digests as lower-case hexadecimal text. Streams go through one
// caller-owned 64 KiB buffer; nothing is ever loaded whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::base {

inline constexpr std::size_t kStreamBuffer = 65536;

std::string to_hex(const unsigned char* bytes, std::size_t size);

// A BLAKE3 digest as its 32 bytes: what is held per file where a project has many.
using Digest = std::array<unsigned char, 32>;

std::string to_hex(const Digest& digest);
// Writes the 64 lower-case hexadecimal characters of `digest` to `out`.
void to_hex(const Digest& digest, char* out);
// The digest written as exactly 64 lower-case hexadecimal characters; nothing for any
// other text (upper case included), which therefore never equals a digest's text.
std::optional<Digest> digest_from_hex(std::string_view text);

class Blake3 {
public:
    Blake3();
    ~Blake3();
    Blake3(const Blake3&) = delete;
    Blake3& operator=(const Blake3&) = delete;

    void update(const void* data, std::size_t size);
    std::string hex() const;
    Digest digest() const;

private:
    // The C hasher's state, kept opaque so callers need not see its header.
    alignas(16) std::array<unsigned char, 2048> state_;
};

std::string blake3_hex(std::string_view data);

struct FileDigest {
    std::string hash;
    std::uint64_t size = 0;
};

// Reads the file through `buffer` (at least 1 byte long; 64 KiB by convention), hashing
// every byte read. A read error of any kind, an interrupted read included, is returned.
Result<FileDigest> blake3_file(const std::filesystem::path& path, unsigned char* buffer, std::size_t buffer_size);

std::string sha256_hex(std::string_view data);

}  // namespace tarnwick::base
