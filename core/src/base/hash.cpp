/*
 * Turns byte strings into lower-case hexadecimal and back, and computes BLAKE3 and SHA-256
 * digests. `Blake3` builds the C library's hasher inside its own fixed byte array, so `hash.hpp`
 * needs no BLAKE3 header. `update` feeds bytes in, and `hex` or `digest` reads the result out.
 * `blake3_hex` hashes one string in a single step. `blake3_file` streams a file through a buffer
 * the caller supplies. `sha256_hex` makes a one-shot call into OpenSSL's EVP interface.
 */
#include "base/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <blake3.h>
#include <openssl/evp.h>

#include "base/fs.hpp"
#include "base/os_error.hpp"

namespace tarnwick::base {

// The constructor builds the hasher inside the 2048-byte `state_` array, so the build fails if the
// library's hasher ever outgrows that array.
static_assert(sizeof(blake3_hasher) <= 2048, "hasher state buffer too small");

// Each byte becomes two characters, high nibble first: 0xA7 becomes "a7". A size of 0 gives an
// empty string.
std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string to_hex(const Digest& digest) { return to_hex(digest.data(), digest.size()); }

// `out` must have room for 64 characters; no terminating NUL is written.
void to_hex(const Digest& digest, char* out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0x0F];
    }
}

// The length check comes first, so indexes up to 2*i+1 (at most 63) stay inside `text`. Only
// lower-case digits are accepted, so "ab" gives 0xAB but "AB" gives nothing.
std::optional<Digest> digest_from_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Digest out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return out;
}

// Placement new starts the C hasher's lifetime inside `state_`, which is aligned to 16.
Blake3::Blake3() { blake3_hasher_init(new (state_.data()) blake3_hasher); }
Blake3::~Blake3() = default;

void Blake3::update(const void* data, std::size_t size) {
    // std::launder reaches the object that placement new created in the raw array.
    blake3_hasher_update(std::launder(reinterpret_cast<blake3_hasher*>(state_.data())), data, size);
}

// Finalizing takes the hasher as const and leaves it as it was, so `hex` and `digest` can both be
// called, and further updates can follow.
std::string Blake3::hex() const {
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(std::launder(reinterpret_cast<const blake3_hasher*>(state_.data())), out, sizeof out);
    return to_hex(out, sizeof out);
}

Digest Blake3::digest() const {
    Digest out;
    blake3_hasher_finalize(std::launder(reinterpret_cast<const blake3_hasher*>(state_.data())), out.data(), out.size());
    return out;
}

std::string blake3_hex(std::string_view data) {
    Blake3 h;
    h.update(data.data(), data.size());
    return h.hex();
}

Result<FileDigest> blake3_file(const std::filesystem::path& path, unsigned char* buffer, std::size_t buffer_size) {
    // O_NONBLOCK: a path that became a pipe after it was listed must not block the open
    // forever. It changes nothing for regular files.
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // An open failure is returned as the OS error, before any descriptor exists.
    if (raw < 0) return fail(last_os_error());
    // Owning the descriptor here closes it on every return, the read-error returns included.
    UniqueFd fd(raw);
    Blake3 hasher;
    FileDigest digest;
    for (;;) {
        auto n = read_some(fd.get(), buffer, buffer_size);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        hasher.update(buffer, *n);
        // `size` counts the bytes actually hashed, not a size taken from stat.
        digest.size += *n;
    }
    digest.hash = hasher.hex();
    return digest;
}

std::string sha256_hex(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // For SHA-256, `len` is set to 32, so the text is 64 characters.
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    return to_hex(out, len);
}

}  // namespace tarnwick::base
