// A strict JSON reader that keeps positions: standard JSON only (no comments, no trailing
// commas), arrays and objects nested more than 128 deep refused, and every fault reported with
// the reader's fixed diagnostic text and the byte offset where it stood. Values nested
// deeper than the caller needs are checked but not kept, so a large request costs memory
// only for what the decoder looks at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base::json {

enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Member;

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
    std::string text;             // String
    std::vector<Value> items;     // Array (empty when not kept)
    std::vector<Member> members;  // Object, in input order, duplicates kept (empty when not kept)
    std::size_t start = 0;        // offset of the value's first byte
    std::size_t end = 0;          // offset just past the value
};

struct Member {
    std::string key;
    std::size_t key_end = 0;  // offset just past the key's closing quote
    Value value;
};

// A fault: the fixed text and the offset that the position suffix is computed from.
struct Fault {
    std::string text;
    std::size_t offset = 0;
};

// "<text> at line L column C": L counts from 1, C is the number of bytes of the line
// before `offset`.
std::string diagnostic(std::string_view source, const Fault& fault);

// How an unexpected value is named in "invalid type" and "invalid value" texts:
// null, boolean `true`, integer `5`, floating point `1.5`, string "abc", sequence, map.
std::string describe(const Value& value);

class Reader {
public:
    explicit Reader(std::string_view source) : src_(source) {}

    // Reads one value after optional white space. Containers deeper than `keep_depth`
    // (the top-level value is depth 1) are checked but their contents not kept.
    bool read_value(Value& out, int keep_depth);
    // After the value: only white space may follow.
    bool finish();

    const Fault& fault() const { return fault_; }
    std::string_view source() const { return src_; }

private:
    bool parse(Value& out, int depth, int keep_depth);
    bool parse_array(Value& out, int depth, int keep_depth);
    bool parse_object(Value& out, int depth, int keep_depth);
    bool parse_ident(const char* rest);
    bool parse_number(Value& out, bool positive, std::size_t literal_start);
    bool parse_string(std::string& out);
    bool parse_escape(std::string& out);
    bool hex4(std::uint16_t& value);

    // Skips white space; the next byte, or -1 at the end.
    int peek_non_ws();
    bool error(const char* text);       // positioned at the current offset
    bool peek_error(const char* text);  // positioned one byte further (capped at the end)

    std::string_view src_;
    std::size_t pos_ = 0;
    int open_containers_ = 0;
    Fault fault_;
};

}  // namespace tarnwick::base::json
