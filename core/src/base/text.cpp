/*
 * Validates and repairs UTF-8 with valid_sequence, which applies the well-formed byte ranges and
 * reports how long an invalid run is. It relies on utf8proc for decoding, composition and case
 * mapping. The trimmers decode one character at a time at either end and stop at the first
 * character that is not white space, invalid bytes included.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace tarnwick::base {
namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when the bytes there do
// not start one. `prefix` receives how many bytes form the maximal invalid prefix, so the
// caller can replace exactly that run with one U+FFFD.
std::size_t valid_sequence(std::string_view bytes, std::size_t i, std::size_t& prefix) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    prefix = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // The narrowed second-byte ranges refuse overlong forms (E0, F0), UTF-16 surrogates (ED)
        // and values above U+10FFFF (F4).
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // C0, C1, F5 to FF and stray continuation bytes start no sequence; prefix stays 1.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end counts all of its present bytes as one invalid run.
        // "\xE2\x82" at the end gives prefix 2, hence a single U+FFFD.
        if (i + k >= bytes.size()) {
            prefix = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            // The offending byte is left out of the run, so it is read again as a possible start.
            // "\xE0\x80" gives prefix 1 for E0, then another run for the stray 80.
            prefix = k;
            return 0;
        }
    }
    return need + 1;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

bool is_white_space(utf8proc_int32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of the white-space character that starts `text`, or 0 when it starts otherwise.
std::size_t leading_space_length(std::string_view text) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20 ? 1 : 0;
    utf8proc_int32_t cp = 0;
    // At most four bytes are passed, the longest a character can be.
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(std::min<std::size_t>(text.size(), 4)), &cp);
    return n > 0 && is_white_space(cp) ? static_cast<std::size_t>(n) : 0;
}

// Length of the white-space character that ends `text`, or 0 when it ends otherwise.
std::size_t trailing_space_length(std::string_view text) {
    // A character is at most four bytes; find where the last one starts.
    std::size_t start = text.size();
    // Steps back over continuation bytes to the last lead byte, four bytes at most. For
    // "a\xC2\xA0", start lands on C2 and U+00A0 is decoded with length 2.
    while (start > 0 && text.size() - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    const std::string_view last = text.substr(start);
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(last.data()),
                                    static_cast<utf8proc_ssize_t>(last.size()), &cp);
    // The decoded character must span exactly the bytes found, so a truncated or stray tail is
    // never taken for white space.
    if (n <= 0 || static_cast<std::size_t>(n) != last.size() || !is_white_space(cp)) return 0;
    return last.size();
}

}  // namespace

std::string_view trim_start_space(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = leading_space_length(text);
        if (n == 0) break;
        text.remove_prefix(n);
    }
    return text;
}

std::string_view trim_end_space(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = trailing_space_length(text);
        if (n == 0) break;
        text.remove_suffix(n);
    }
    return text;
}

std::string_view trim_whitespace(std::string_view text) { return trim_end_space(trim_start_space(text)); }

bool contains_space(std::string_view text) {
    // Lead bytes of white space never occur inside another UTF-8 character, so probing at
    // every byte finds only whole characters.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (leading_space_length(text.substr(i)) != 0) return true;
    }
    return false;
}

std::string_view first_word(std::string_view text) {
    text = trim_start_space(text);
    std::size_t i = 0;
    while (i < text.size() && leading_space_length(text.substr(i)) == 0) ++i;
    return text.substr(0, i);
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t prefix = 0;
        const std::size_t len = valid_sequence(bytes, i, prefix);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t prefix = 0;
        const std::size_t len = valid_sequence(bytes, i, prefix);
        if (len == 0) {
            // The three bytes of U+FFFD stand in for the whole run, which is then skipped.
            out += "\xEF\xBF\xBD";
            i += prefix;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string nfc(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return std::string(utf8);  // ASCII is always in NFC
    utf8proc_uint8_t* out = nullptr;
    // utf8proc_map allocates the result with malloc, hence the free-based owner below. On an error
    // such as invalid input, the text comes back unchanged.
    const auto n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()), static_cast<utf8proc_ssize_t>(utf8.size()),
                     &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0 || out == nullptr) return std::string(utf8);
    std::unique_ptr<void, FreeDeleter> owner(out);
    // The string is copied out of the buffer before owner frees it on return.
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only A..Z fold; every other byte, UTF-8 included, must match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string unicode_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // not valid UTF-8: keep the byte as it is
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        p += n;
        left -= n;
        if (cp == 0x130) {  // capital I with dot above lower-cases to "i" + combining dot
            out += "i\xCC\x87";
            continue;
        }
        utf8proc_uint8_t buf[4];
        // utf8proc_tolower maps one code point to one, and any code point fits the four-byte
        // buffer. U+0130, handled above, is the case it cannot express.
        const auto w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    }
    return out;
}

std::size_t utf8_length(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8) {
        // Counts each byte that is not a continuation byte, so on invalid input stray lead bytes
        // are counted too.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace tarnwick::base
