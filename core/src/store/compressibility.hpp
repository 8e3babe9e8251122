// How much compression effort a new object's content is worth. Whatever is tried, the
// compressed form is kept only when it is strictly smaller than the content, so this
// only decides what is spent finding out. Readers decode by the compression the catalogue
// records (or infer it for an adopted object), never by a file's name, which is why the
// choice can change without touching any stored object. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::store::compressibility {

namespace fs = std::filesystem;

enum class Attempt {
    // Compressed whole: the text-like kinds that nearly always shrink.
    always,
    // The first block is looked at alone first; content that starts like an
    // already-compressed format, or whose first block does not shrink by a useful share,
    // is stored plain without compressing the rest.
    probe,
    // Stored plain without trying: empty content, or a name of an already-compressed
    // format (images, archives, media, fonts), which zstd cannot shrink.
    never,
};

// A first block that compresses to more than (1 - 1/kProbeShare) of its size marks
// content that is already compressed or random: the rest of it would save as little, and
// every restore would pay for decoding it.
inline constexpr std::size_t kProbeShare = 32;

// The text after the last dot of the file name, ASCII lower-cased; empty when there is
// none (a name that only begins with a dot has none).
std::string extension_of(const fs::path& source);

// One of the 19 text-like kinds that are always compressed.
bool is_text_extension(std::string_view extension);

// A format whose content is already compressed.
bool is_packed_extension(std::string_view extension);

// Whether `head`, the first bytes of a file, begins with the signature of a format whose
// content is already compressed (PNG, JPEG, GIF, WebP, zip and the formats built on it,
// gzip, bzip2, xz, zstd, lz4, 7z, rar, Ogg, FLAC, MP3, MP4 and its kin, Matroska, WOFF).
bool starts_like_packed(std::string_view head);

// Whether a first block of `raw` bytes that compressed to `compressed` bytes is worth
// compressing on.
bool probe_pays(std::size_t raw, std::size_t compressed);

Attempt attempt_for(const fs::path& source, std::uint64_t size);

}  // namespace tarnwick::store::compressibility
