/*
 * Turns values into compact JSON text. float_text gives the shortest decimal form of a double, and
 * append_json_string writes an escaped string literal; JsonWriter appends both into one growing
 * buffer. The writer tracks nesting with a stack that holds one flag per open container, set once
 * that container has a member, plus an after_key_ flag. before_value reads these so that a value
 * gets a leading comma only when a sibling came before it, and gets none right after a key.
 * Callers must pair each begin with its end and follow every key with exactly one value; nothing
 * here checks either.
 */
#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace tarnwick::base {

// Reformats the shortest scientific text from to_chars into plain decimal or exponent notation,
// choosing the form by where the decimal point falls among the significant digits.
std::string float_text(double value) {
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    // Scientific shortest form: d[.ddd]e[+-]xx
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    // The mantissa loses its point: "1.5e-07" gives digits "15" and exponent -7.
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exp10 = 0;
    // from_chars rejects a leading '+', so it is skipped; a '-' stays and parses as a negative
    // exponent.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    // kk counts the digits before the point and k the zeros still needed after the digits: for
    // 100, "1e+02" gives digits "1", kk 3 and k 2, which print "100.0".
    const int kk = exp10 + 1;  // position of the decimal point relative to the digits
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    // Text from the catalogue or the file system is not always UTF-8; the response must
    // stay valid JSON all the same, so such bytes go out as U+FFFD.
    if (!is_valid_utf8(text)) {
        const std::string repaired = utf8_lossy(text);
        append_json_string(out, repaired);
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    // Bytes that need no escape are copied in runs with one append each, not byte by byte.
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Bytes of 0x80 and up pass through unchanged, since the text was checked as UTF-8 above;
        // 0x7F also passes.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0x0F]);
        }
    }
    // Flushes the run after the last escaped byte, or the whole text when nothing needed escaping.
    out.append(text.substr(run));
    out.push_back('"');
}

// Writing [1,2]: begin_array pushes false, the first value flips it to true with no comma, and the
// second value writes the comma. After a key, the key itself already placed any comma and marked
// the member, so the value adds nothing.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A value at top level, with no container open, gets no separator.
    if (!has_member_.empty()) {
        if (has_member_.back()) out_.push_back(',');
        has_member_.back() = true;
    }
}

void JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    has_member_.push_back(false);
}

// The closing brace is not a value; the container was counted as a member of its parent when it
// began.
void JsonWriter::end_object() {
    out_.push_back('}');
    has_member_.pop_back();
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    has_member_.push_back(false);
}

void JsonWriter::end_array() {
    out_.push_back(']');
    has_member_.pop_back();
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    append_json_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

void JsonWriter::string(std::string_view value) {
    before_value();
    append_json_string(out_, value);
}

void JsonWriter::u64(std::uint64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::i64(std::int64_t value) {
    before_value();
    out_ += std::to_string(value);
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::float64(double value) {
    before_value();
    // JSON has no NaN or infinity; such a value can only be written as null.
    out_ += std::isfinite(value) ? float_text(value) : "null";
}

void JsonWriter::raw(std::string_view json) {
    before_value();
    out_ += json;
}

// Empty text adds nothing, so no stray comma is written and the object's member flag stays as it
// was. Otherwise the whole text counts as one member for comma purposes; the commas between the
// spliced members come from the text itself.
void JsonWriter::raw_members(std::string_view members) {
    if (members.empty()) return;
    before_value();
    out_ += members;
}

// Recurses through the tree; discarded and any other type without a case below come out as null.
void JsonWriter::value(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object:
            // The object's map keeps its keys in ascending byte order.
            begin_object();
            for (const auto& [k, member] : v.items()) {
                key(k);
                value(member);
            }
            end_object();
            break;
        case nlohmann::json::value_t::array:
            begin_array();
            for (const auto& element : v) value(element);
            end_array();
            break;
        case nlohmann::json::value_t::string: string(v.get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::boolean: boolean(v.get<bool>()); break;
        case nlohmann::json::value_t::number_integer: i64(v.get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned: u64(v.get<std::uint64_t>()); break;
        case nlohmann::json::value_t::number_float: float64(v.get<double>()); break;
        default: null(); break;
    }
}

void JsonWriter::opt_string(const std::optional<std::string>& v) {
    if (v) {
        string(*v);
    } else {
        null();
    }
}

void JsonWriter::opt_u64(const std::optional<std::uint64_t>& v) {
    if (v) {
        u64(*v);
    } else {
        null();
    }
}

void JsonWriter::string_array(const std::vector<std::string>& values) {
    begin_array();
    for (const auto& s : values) string(s);
    end_array();
}

}  // namespace tarnwick::base
