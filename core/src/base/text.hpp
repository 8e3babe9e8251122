// Text helpers shared by every module: UTF-8 validation, lossy conversion of file names,
// Unicode NFC and case mapping. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::base {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes one U+FFFD, the way file names are shown.
std::string utf8_lossy(std::string_view bytes);

// Canonical composition of valid UTF-8 text.
std::string nfc(std::string_view utf8);

// ASCII-only lower-casing; other bytes stay as they are.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Full Unicode lower-casing of valid UTF-8 text.
std::string unicode_lower(std::string_view utf8);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view utf8);

// `text` without the Unicode White_Space characters at both ends (ASCII blanks and
// controls \t..\r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). Bytes that are not valid UTF-8 end the trimming where they stand.
std::string_view trim_whitespace(std::string_view text);
// The same white space, at one end only.
std::string_view trim_start_space(std::string_view text);
std::string_view trim_end_space(std::string_view text);
// Whether any white-space character occurs in `text`.
bool contains_space(std::string_view text);
// The first run of non-white-space characters after leading white space, or "".
std::string_view first_word(std::string_view text);

}  // namespace tarnwick::base
