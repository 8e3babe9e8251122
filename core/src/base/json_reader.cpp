/*
 * Parses JSON text by recursive descent, keeping byte offsets for values and faults. A `Reader`
 * holds the source view, the cursor `pos_`, a count of containers open at once and the last
 * `Fault`. `parse` reads the first byte of a value and hands off to the string, number, literal,
 * array and object helpers. Each helper moves `pos_` forward. On failure it records a fault
 * through `error` or `peek_error` and returns false, and every caller passes that false straight
 * up. Callers run `read_value` and then `finish`. `diagnostic` turns a fault's offset into a line
 * and column, and `describe` names values for type-mismatch messages.
 */
#include "base/json_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json_writer.hpp"

namespace tarnwick::base::json {
namespace {

// Takes an int so that `peek_non_ws` results can be tested as well as chars; its -1 for end of
// input is never a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point as UTF-8: U+00E9 gives 0xC3 0xA9, since 0xE9>>6 is 3 and 0xE9&0x3F is
// 0x29. `parse_escape` never passes a lone surrogate or a value above 0x10FFFF.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Quoted text with backslash escapes for quotes, backslashes and control characters, the
// way diagnostics show a string that was found where something else was wanted.
std::string quoted(std::string_view text) {
    // Bytes of 0x80 and above pass through unchanged, except the two-byte C1 sequences handled
    // below.
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0x0F]);
                    out += '}';
                } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                    // C1 control characters (U+0080..U+009F)
                    static constexpr char hex[] = "0123456789abcdef";
                    const auto cp = static_cast<unsigned char>(text[i + 1]);
                    out += "\\u{";
                    out.push_back(hex[cp >> 4]);
                    out.push_back(hex[cp & 0x0F]);
                    out += '}';
                    ++i;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string diagnostic(std::string_view source, const Fault& fault) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = fault.offset < source.size() ? fault.offset : source.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (source[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fault.text + " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_value) + "`";
        case Kind::Signed: return "integer `" + std::to_string(v.signed_value) + "`";
        case Kind::Float: return "floating point `" + base::float_text(v.float_value) + "`";
        case Kind::String: return "string " + quoted(v.text);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    // This line is reached only for a kind outside the listed enumerators.
    return "value";
}

// Moves `pos_` past white space but not past the byte it returns. The byte comes back as unsigned
// char, so bytes of 0x80 and above stay distinct from -1, which marks the end of input.
int Reader::peek_non_ws() {
    while (pos_ < src_.size()) {
        const char c = src_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

// Many callers have already stepped past the offending byte, so the stored offset often lies just
// after it.
bool Reader::error(const char* text) {
    fault_ = Fault{text, pos_};
    return false;
}

// Used while `pos_` still rests on the offending byte, so the offset counts that byte in. At the
// end of the source the offset stays at the source size.
bool Reader::peek_error(const char* text) {
    fault_ = Fault{text, pos_ < src_.size() ? pos_ + 1 : src_.size()};
    return false;
}

// With keep_depth 1, a top-level array is checked but its items are not kept. With 2, the
// top-level items are kept, but arrays or objects among them come back empty.
bool Reader::read_value(Value& out, int keep_depth) { return parse(out, 1, keep_depth); }

// Any byte other than space, tab, CR or LF after the value is a fault pointing at that byte.
bool Reader::finish() {
    if (peek_non_ws() >= 0) return peek_error("trailing characters");
    return true;
}

// `start` is taken after leading white space, so it points at the value's first byte.
bool Reader::parse(Value& out, int depth, int keep_depth) {
    const int c = peek_non_ws();
    if (c < 0) return peek_error("EOF while parsing a value");
    out.start = pos_;
    bool ok = true;
    switch (c) {
        case 'n':
            ++pos_;
            ok = parse_ident("ull");
            out.kind = Kind::Null;
            break;
        case 't':
            ++pos_;
            ok = parse_ident("rue");
            out.kind = Kind::Bool;
            out.boolean = true;
            break;
        case 'f':
            ++pos_;
            ok = parse_ident("alse");
            out.kind = Kind::Bool;
            out.boolean = false;
            break;
        case '-':
            ++pos_;
            // The '-' is consumed here, but `literal_start` still includes it, so `strtod` sees
            // the sign.
            ok = parse_number(out, false, out.start);
            break;
        case '"':
            ++pos_;
            out.kind = Kind::String;
            ok = parse_string(out.text);
            break;
        case '[':
        case '{':
            // This counts every open array and object, whether kept or not. The 129th nested
            // bracket fails, and since it is checked before `++pos_`, the fault points at that
            // bracket.
            if (++open_containers_ > 128) return peek_error("recursion limit exceeded");
            ++pos_;
            ok = c == '[' ? parse_array(out, depth, keep_depth) : parse_object(out, depth, keep_depth);
            --open_containers_;
            break;
        default:
            // No byte is consumed here; `parse_number` reads the first digit itself.
            if (is_digit(c)) {
                ok = parse_number(out, true, out.start);
            } else {
                return peek_error("expected value");
            }
    }
    // `end` is set even when parsing failed, and then only shows how far the reader got.
    out.end = pos_;
    return ok;
}

// Checks the remaining letters of null, true or false. "nul" at the end gives an EOF fault, and
// "nulx" gives "expected ident" just past the x.
bool Reader::parse_ident(const char* rest) {
    for (const char* p = rest; *p != '\0'; ++p) {
        if (pos_ >= src_.size()) return error("EOF while parsing a value");
        if (src_[pos_++] != *p) return error("expected ident");
    }
    return true;
}

// The first element needs no comma, and every later one needs exactly one. "[1,]" is refused as a
// trailing comma, and "[1 2]" as a missing `,` or `]`.
bool Reader::parse_array(Value& out, int depth, int keep_depth) {
    out.kind = Kind::Array;
    const bool keep = depth < keep_depth;
    bool first = true;
    for (;;) {
        int c = peek_non_ws();
        if (c < 0) return peek_error("EOF while parsing a list");
        if (c == ']') break;
        if (!first) {
            if (c != ',') return peek_error("expected `,` or `]`");
            ++pos_;
            c = peek_non_ws();
            if (c < 0) return peek_error("EOF while parsing a value");
            if (c == ']') return peek_error("trailing comma");
        }
        first = false;
        if (keep) {
            out.items.emplace_back();
            if (!parse(out.items.back(), depth + 1, keep_depth)) return false;
        } else {
            // An element that is not kept is still parsed in full, so its syntax is checked and
            // `pos_` moves past it; it is then discarded.
            Value skipped;
            if (!parse(skipped, depth + 1, keep_depth)) return false;
        }
    }
    // This steps over the ']' that `peek_non_ws` found without consuming it.
    ++pos_;
    return true;
}

// Keys are always parsed in full. Members whose value is not kept are dropped whole, keys
// included. Repeated keys are all kept, in input order.
bool Reader::parse_object(Value& out, int depth, int keep_depth) {
    out.kind = Kind::Object;
    const bool keep = depth < keep_depth;
    bool first = true;
    for (;;) {
        int c = peek_non_ws();
        if (c < 0) return peek_error("EOF while parsing an object");
        if (c == '}') break;
        if (!first) {
            if (c != ',') return peek_error("expected `,` or `}`");
            ++pos_;
            c = peek_non_ws();
            if (c < 0) return peek_error("EOF while parsing a value");
            if (c == '}') return peek_error("trailing comma");
        }
        first = false;
        if (c != '"') return peek_error("key must be a string");
        ++pos_;
        Member member;
        if (!parse_string(member.key)) return false;
        member.key_end = pos_;
        c = peek_non_ws();
        if (c < 0) return peek_error("EOF while parsing an object");
        if (c != ':') return peek_error("expected `:`");
        ++pos_;
        if (!parse(member.value, depth + 1, keep_depth)) return false;
        if (keep) out.members.push_back(std::move(member));
    }
    ++pos_;
    return true;
}

// The first digit is read here. For negative numbers the '-' was already consumed by `parse`.
bool Reader::parse_number(Value& out, bool positive, std::size_t literal_start) {
    // The literal is checked and positioned byte by byte; its value comes from a
    // correctly rounded conversion of the whole literal.
    if (pos_ >= src_.size()) return error("EOF while parsing a value");
    const char first = src_[pos_++];
    bool is_float = false;
    bool overflowed = false;
    std::uint64_t significand = 0;
    bool zero_significand = true;
    // A leading zero may not be followed by another digit, so "01" fails and "0.5" passes.
    if (first == '0') {
        if (pos_ < src_.size() && is_digit(src_[pos_])) return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        zero_significand = false;
        while (pos_ < src_.size() && is_digit(src_[pos_])) {
            const auto digit = static_cast<std::uint64_t>(src_[pos_] - '0');
            constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
            // Overflow starts when the value would pass 18446744073709551615, i.e. above
            // 1844674407370955161 with a digit over 5. The digits are still consumed, and
            // "18446744073709551616" becomes a float.
            if (!overflowed && (significand > max / 10 || (significand == max / 10 && digit > max % 10))) {
                overflowed = true;  // the number continues as a float
            }
            if (!overflowed) significand = significand * 10 + digit;
            ++pos_;
        }
    } else {
        return error("invalid number");
    }
    // A fraction needs at least one digit. "1." at the end gives an EOF fault, and "1.x" gives
    // "invalid number".
    if (pos_ < src_.size() && src_[pos_] == '.') {
        is_float = true;
        ++pos_;
        bool any = false;
        while (pos_ < src_.size() && is_digit(src_[pos_])) {
            if (src_[pos_] != '0') zero_significand = false;
            ++pos_;
            any = true;
        }
        if (!any) {
            return pos_ < src_.size() ? peek_error("invalid number") : peek_error("EOF while parsing a value");
        }
    }
    // The exponent sign is optional, but at least one exponent digit must follow.
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        bool positive_exp = true;
        if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) {
            positive_exp = src_[pos_] == '+';
            ++pos_;
        }
        if (pos_ >= src_.size()) return error("EOF while parsing a value");
        const char e0 = src_[pos_++];
        if (!is_digit(e0)) return error("invalid number");
        std::int64_t exp = e0 - '0';
        while (pos_ < src_.size() && is_digit(src_[pos_])) {
            const int digit = src_[pos_] - '0';
            // The exponent is limited to 2147483647. "1e2147483648" is out of range,
            // "1e-2147483648" reads as 0.0, and "-0e99999999999" reads as -0.0 because every digit
            // of its significand is zero.
            constexpr std::int64_t max = std::numeric_limits<std::int32_t>::max();
            if (exp > max / 10 || (exp == max / 10 && digit > max % 10)) {
                // An exponent past the 32-bit range: out of range upwards, zero downwards.
                if (!zero_significand && positive_exp) return error("number out of range");
                while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
                out.kind = Kind::Float;
                out.float_value = positive ? 0.0 : -0.0;
                return true;
            }
            exp = exp * 10 + digit;
            ++pos_;
        }
    }
    // Positive integers that fit 64 bits become Unsigned. Negative ones from -1 down to
    // -9223372036854775808 become Signed.
    if (!is_float && !overflowed) {
        if (positive) {
            out.kind = Kind::Unsigned;
            out.unsigned_value = significand;
            return true;
        }
        // -0 and magnitudes past the signed range read as floats.
        if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
            out.kind = Kind::Signed;
            // The magnitude 2^63 is special-cased because it has no positive int64 form to negate.
            out.signed_value = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                                       : -static_cast<std::int64_t>(significand);
            return true;
        }
    }
    // The literal, sign included, is copied into a NUL-terminated string for `strtod`. Negative
    // zero and integers too large for their kind end up here too.
    const std::string literal(src_.substr(literal_start, pos_ - literal_start));
    errno = 0;
    const double value = std::strtod(literal.c_str(), nullptr);
    // Only a result of infinity is refused, such as "1e400"; a result that underflows to zero is
    // accepted.
    if (std::isinf(value)) return error("number out of range");
    out.kind = Kind::Float;
    out.float_value = value;
    return true;
}

// Plain bytes are appended in runs between escapes. Bytes of 0x80 and above are copied unchanged,
// with no UTF-8 check.
bool Reader::parse_string(std::string& out) {
    std::size_t run = pos_;
    for (;;) {
        if (pos_ >= src_.size()) return error("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(src_[pos_]);
        if (c == '"') {
            out.append(src_.substr(run, pos_ - run));
            ++pos_;
            return true;
        }
        if (c == '\\') {
            out.append(src_.substr(run, pos_ - run));
            ++pos_;
            if (!parse_escape(out)) return false;
            run = pos_;
            continue;
        }
        // `pos_` is advanced first, so the fault points just past the control byte.
        if (c < 0x20) {
            ++pos_;
            return error("control character (\\u0000-\\u001F) found while parsing a string");
        }
        ++pos_;
    }
}

// If fewer than four bytes remain, the cursor jumps to the end and the fault is reported there.
bool Reader::hex4(std::uint16_t& value) {
    if (pos_ + 4 > src_.size()) {
        pos_ = src_.size();
        return error("EOF while parsing a string");
    }
    int v = 0;
    bool ok = true;
    // All four bytes are read even after a bad one, so an invalid escape is reported just past the
    // four characters.
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(src_[pos_ + static_cast<std::size_t>(k)]);
        if (h < 0) ok = false;
        v = (v << 4) | (h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) return error("invalid escape");
    value = static_cast<std::uint16_t>(v);
    return true;
}

bool Reader::parse_escape(std::string& out) {
    if (pos_ >= src_.size()) return error("EOF while parsing a string");
    const char c = src_[pos_++];
    switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return error("invalid escape");
    }
    std::uint16_t n1 = 0;
    if (!hex4(n1)) return false;
    // A trailing surrogate with no leading surrogate before it is refused, and this fixed text is
    // reported.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        push_utf8(out, n1);
        return true;
    }
    // A leading surrogate must be followed at once by an escaped trailing one.
    if (pos_ >= src_.size()) return error("EOF while parsing a string");
    if (src_[pos_] != '\\') {
        ++pos_;
        return error("unexpected end of hex escape");
    }
    ++pos_;
    if (pos_ >= src_.size()) return error("EOF while parsing a string");
    if (src_[pos_] != 'u') {
        ++pos_;
        return error("unexpected end of hex escape");
    }
    ++pos_;
    std::uint16_t n2 = 0;
    if (!hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    push_utf8(out,
              ((static_cast<std::uint32_t>(n1) - 0xD800) << 10 | (static_cast<std::uint32_t>(n2) - 0xDC00)) + 0x10000);
    return true;
}

}  // namespace tarnwick::base::json
