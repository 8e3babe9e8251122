// Compact JSON output with the protocol's escaping: `"` and `\` escaped, \b \f \n \r \t
// by name, every other character below U+0020 as \u00xx (lower-case hex), all else as
// plain UTF-8 (`/` and non-ASCII included); bytes that are not UTF-8 come out as U+FFFD
// so the output is always valid JSON. Members come out in the order written;
// free-form values (nlohmann::json) come out with their keys in ascending byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::base {

// Shortest text that reads back as the same double: "1.5", "100.0", "1e30", "1.5e-7",
// "-0.0". Not for NaN or infinities.
std::string float_text(double value);

// Appends `text` as a JSON string literal.
void append_json_string(std::string& out, std::string_view text);

class JsonWriter {
public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();

    // A member name inside an object; the value follows with one of the calls below.
    JsonWriter& key(std::string_view name);

    void string(std::string_view value);
    void u64(std::uint64_t value);
    void i64(std::int64_t value);
    void boolean(bool value);
    void null();
    void float64(double value);
    // A free-form value, objects with their keys sorted.
    void value(const nlohmann::json& value);
    // Pre-encoded JSON text, inserted as one value.
    void raw(std::string_view json);
    // Pre-encoded members ("\"a\":1,\"b\":2") continuing the current object.
    void raw_members(std::string_view members);

    void opt_string(const std::optional<std::string>& value);
    void opt_u64(const std::optional<std::uint64_t>& value);
    void string_array(const std::vector<std::string>& values);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }
    // Forgets the text written so far while the open containers stay open, so that a
    // long document can leave in pieces: hand on `str()`, then clear it.
    void clear_text() { out_.clear(); }

private:
    void before_value();

    std::string out_;
    // One entry per open container: true once it holds a member.
    std::vector<bool> has_member_;
    bool after_key_ = false;
};

// The members that `write` puts into an object, without the surrounding braces: the form
// raw_members takes, for records whose members are spliced into another object.
template <class WriteMembers>
std::string object_members(WriteMembers&& write) {
    JsonWriter w;
    w.begin_object();
    write(w);
    w.end_object();
    std::string text = w.take();
    return text.substr(1, text.size() - 2);
}

}  // namespace tarnwick::base
