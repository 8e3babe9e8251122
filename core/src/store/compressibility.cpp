#include "store/compressibility.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace tarnwick::store::compressibility {
namespace {

using namespace std::string_view_literals;

constexpr std::array kText = {"js"sv,   "md"sv,   "py"sv,   "rs"sv,   "ts"sv,  "css"sv, "csv"sv,
                              "jsx"sv,  "sql"sv,  "svg"sv,  "tsx"sv,  "txt"sv, "xml"sv, "yml"sv,
                              "html"sv, "json"sv, "lock"sv, "toml"sv, "yaml"sv};

constexpr std::array kPacked = {
    // images
    "png"sv, "jpg"sv, "jpeg"sv, "gif"sv, "webp"sv, "avif"sv, "heic"sv, "heif"sv, "jxl"sv,
    // archives and packages
    "zip"sv, "gz"sv, "tgz"sv, "bz2"sv, "tbz2"sv, "xz"sv, "txz"sv, "zst"sv, "tzst"sv, "lz4"sv, "lzma"sv, "7z"sv, "rar"sv,
    "br"sv, "jar"sv, "war"sv, "whl"sv, "apk"sv, "aab"sv, "ipa"sv, "xpi"sv, "crx"sv, "nupkg"sv,
    // documents that are zip archives
    "docx"sv, "xlsx"sv, "pptx"sv, "odt"sv, "ods"sv, "odp"sv, "epub"sv,
    // audio and video
    "mp3"sv, "mp4"sv, "m4a"sv, "m4v"sv, "aac"sv, "ogg"sv, "oga"sv, "ogv"sv, "opus"sv, "flac"sv, "mkv"sv, "webm"sv,
    "mov"sv, "avi"sv, "wmv"sv, "wma"sv,
    // fonts
    "woff"sv, "woff2"sv};

// Signatures at the very start of a file.
constexpr std::array kLeadingMagic = {
    "\x89PNG\r\n\x1a\n"sv,  // PNG
    "\xff\xd8\xff"sv,       // JPEG
    "GIF87a"sv,
    "GIF89a"sv,  // GIF
    "PK\x03\x04"sv,
    "PK\x05\x06"sv,
    "PK\x07\x08"sv,  // zip and everything built on it
    "\x1f\x8b"sv,    // gzip
    "BZh"sv,         // bzip2
    "\xfd"
    "7zXZ\x00"sv,            // xz
    "\x28\xb5\x2f\xfd"sv,    // zstd
    "\x04\x22\x4d\x18"sv,    // lz4 frame
    "7z\xbc\xaf\x27\x1c"sv,  // 7z
    "Rar!\x1a\x07"sv,        // rar
    "OggS"sv,                // Ogg
    "fLaC"sv,                // FLAC
    "ID3"sv,                 // MP3 with its tag
    "\x1a\x45\xdf\xa3"sv,    // Matroska, WebM
    "wOFF"sv,
    "wOF2"sv,  // web fonts
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view extension) {
    return std::find(list.begin(), list.end(), extension) != list.end();
}

}  // namespace

std::string extension_of(const fs::path& source) {
    const std::string name = source.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return base::ascii_lower(std::string_view(name).substr(dot + 1));
}

bool is_text_extension(std::string_view extension) { return listed(kText, extension); }

bool is_packed_extension(std::string_view extension) { return listed(kPacked, extension); }

bool starts_like_packed(std::string_view head) {
    for (const auto magic : kLeadingMagic) {
        if (head.starts_with(magic)) return true;
    }
    // RIFF containers hold WebP images among others; only those are packed.
    if (head.starts_with("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return true;
    // MP4, QuickTime, HEIF and AVIF: a box size, then "ftyp".
    return head.size() >= 8 && head.substr(4, 4) == "ftyp";
}

bool probe_pays(std::size_t raw, std::size_t compressed) { return compressed <= raw - raw / kProbeShare; }

Attempt attempt_for(const fs::path& source, std::uint64_t size) {
    if (size == 0) return Attempt::never;
    const std::string extension = extension_of(source);
    if (is_text_extension(extension)) return Attempt::always;
    if (is_packed_extension(extension)) return Attempt::never;
    return Attempt::probe;
}

}  // namespace tarnwick::store::compressibility
