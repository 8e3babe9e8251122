// Decoding of requests and daemon envelopes on top of the strict reader. The whole value
// is read first; the command is then looked up and the fields matched, so every fault
// found at that stage is positioned where the reader stood after the value.
#include <array>
#include <optional>
#include <string>
#include <variant>

#include "base/json_reader.hpp"
#include "ipc/command_table.hpp"
#include "ipc/daemon_protocol.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {
namespace {

namespace json = base::json;
using json::Kind;
using json::Value;

using Type = FieldType;

// Holds only the message of a field-level fault; the caller supplies the byte offset, placing it
// at the end of the whole value that was read.
struct Failure {
    std::string text;
};

using Check = std::optional<Failure>;

// Builds "invalid type: <value described>, expected <wanted>". It is returned as a set Check, so
// callers can test it with `if (auto bad = ...)`.
Check invalid_type(const Value& v, std::string_view wanted) {
    return Failure{"invalid type: " + json::describe(v) + ", expected " + std::string(wanted)};
}

// A NUL byte would end the path at the system call, which would then act on another,
// shorter path (the catalogue itself, say). A root must also name something: the empty
// text would put the metadata directory wherever the engine happens to run.
constexpr std::string_view kPathWanted = "a path without NUL bytes";
constexpr std::string_view kRootWanted = "a non-empty path without NUL bytes";

// Used when the JSON kind is right but its content is refused, such as an empty root or a Signed
// integer where u64 is wanted.
Check invalid_value(const Value& v, std::string_view wanted) {
    return Failure{"invalid value: " + json::describe(v) + ", expected " + std::string(wanted)};
}

// Consumes `v`: strings are moved out, so `v` must not be read afterwards. Null becomes monostate
// only for nullable types. For any other type, null falls through to the kind checks and is
// refused as an invalid type.
Check convert(Value& v, Type type, FieldValue& out) {
    if (v.kind == Kind::Null && is_nullable(type)) {
        out = std::monostate{};
        return std::nullopt;
    }
    switch (type) {
        case Type::Text:
        case Type::OptionalText:
        case Type::Tool:
            // Text, OptionalText and Tool take any string, including an empty one or one holding
            // NUL. Only Root and Paths items check content.
            if (v.kind != Kind::String) return invalid_type(v, "a string");
            out = std::move(v.text);
            return std::nullopt;
        case Type::Root:
            if (v.kind != Kind::String) return invalid_type(v, "a string");
            // For example, "" and "a\0b" both fail with the non-empty, NUL-free expectation rather
            // than a type error.
            if (v.text.empty() || v.text.find('\0') != std::string::npos) return invalid_value(v, kRootWanted);
            out = std::move(v.text);
            return std::nullopt;
        case Type::U64:
        case Type::OptionalU64:
            if (v.kind == Kind::Unsigned) {
                out = v.unsigned_value;
                return std::nullopt;
            }
            // A Signed integer is refused as a wrong value and every other kind as a wrong type,
            // so the two cases get different messages.
            if (v.kind == Kind::Signed) return invalid_value(v, "u64");
            return invalid_type(v, "u64");
        case Type::Bool:
            if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
            out = v.boolean;
            return std::nullopt;
        case Type::Texts:
        case Type::Paths:
        case Type::OptionalTexts: {
            // The three list types share this path; an empty array gives an empty list. The first
            // bad item ends the conversion and is itself the value described.
            if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
            TextList list;
            list.reserve(v.items.size());
            for (auto& item : v.items) {
                if (item.kind != Kind::String) return invalid_type(item, "a string");
                if (type == Type::Paths && item.text.find('\0') != std::string::npos) {
                    return invalid_value(item, kPathWanted);
                }
                list.push_back(std::move(item.text));
            }
            out = std::move(list);
            return std::nullopt;
        }
    }
    // Reached only when `type` holds a value outside the enumerators handled above.
    return Failure{"unsupported field type"};
}

// For example, {"a","b"} gives "one of `a`, `b`"; an empty list gives just "one of ".
std::string one_of(const std::vector<std::string_view>& names) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// For example, elements(1) is "1 element" and elements(3) is "3 elements".
std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// The command named by a tag value, or the failure naming what is wrong with it.
Check find_command(const Value& tag, const std::vector<std::string_view>& names, std::size_t& index) {
    // The match is exact and case-sensitive. `index` is written only on success, e.g. tag "foo"
    // not in the list gives "unknown variant `foo`, expected one of …".
    if (tag.kind != Kind::String) return invalid_type(tag, "variant identifier");
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == tag.text) {
            index = i;
            return std::nullopt;
        }
    }
    return Failure{"unknown variant `" + tag.text + "`, expected " + one_of(names)};
}

// Matches the members of an object (the tag excluded) to the command's fields.
Check match_members(Value& object, const CommandSpec& shape, std::vector<FieldValue>& fields) {
    // `seen` records which fields got a member; `fields` starts as monostate so an absent optional
    // field decodes as empty.
    std::vector<bool> seen(shape.fields.size(), false);
    fields.assign(shape.fields.size(), std::monostate{});
    for (auto& member : object.members) {
        // The tag was already checked by decode_tagged.
        if (member.key == "command") continue;
        // A member naming no field is skipped without complaint.
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (member.key != shape.fields[i].name) continue;
            // A duplicate is caught at its second occurrence, before that value is converted.
            if (seen[i]) return Failure{"duplicate field `" + member.key + "`"};
            seen[i] = true;
            // The first conversion failure wins; later members are not looked at.
            if (auto bad = convert(member.value, shape.fields[i].type, fields[i])) return bad;
            break;
        }
    }
    // Missing fields are reported only after every member has converted, so a bad value takes
    // precedence over a missing field.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (seen[i]) continue;
        if (is_required(shape.fields[i].type)) {
            return Failure{"missing field `" + std::string(shape.fields[i].name) + "`"};
        }
    }
    return std::nullopt;
}

// Matches the elements after the tag, in declaration order. `tool` may be left off.
Check match_elements(Value& array, const CommandSpec& shape, const std::string& enum_name,
                     std::vector<FieldValue>& fields) {
    // items[0] is the tag, and the caller guarantees the array is non-empty, so ["x","a"] gives
    // `given` 1.
    const std::size_t given = array.items.size() - 1;
    std::size_t required = shape.fields.size();
    // `required` only feeds the message. For fields (Text, Tool) it is 1, because a trailing Tool
    // may be omitted.
    if (required > 0 && shape.fields.back().type == Type::Tool) --required;
    fields.assign(shape.fields.size(), std::monostate{});
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        // For fields (Text, Text, Tool) with `given` 1, i reaches 1 and the result is "invalid
        // length 1, … with 2 elements".
        if (i >= given) {
            if (shape.fields[i].type == Type::Tool) continue;  // the record's default
            return Failure{"invalid length " + std::to_string(i) + ", expected struct variant " + enum_name +
                           "::" + std::string(shape.alternative) + " with " + elements(required)};
        }
        // Every declared position is converted before surplus elements are checked, so a bad value
        // in an over-long array is what gets reported.
        if (auto bad = convert(array.items[i + 1], shape.fields[i].type, fields[i])) return bad;
    }
    // For example, 2 fields and 3 given elements give "invalid length 3, expected 2 elements in
    // sequence".
    if (given > shape.fields.size()) {
        return Failure{"invalid length " + std::to_string(given) + ", expected " + elements(shape.fields.size()) +
                       " in sequence"};
    }
    return std::nullopt;
}

// Decodes a tagged request value. `names` lists the accepted command names in the order
// the diagnostic gives them; `to_engine` maps a position in `names` to the request
// alternative, or -1 for commands answered outside the request table.
struct TaggedResult {
    // A position in `names`, not in the command table.
    std::size_t name_index = 0;
    // Left empty when the command maps to -1.
    std::optional<EngineRequest> request;
};

// Accepts an object carrying the tag in a "command" member at any position, or an array with the
// tag first and then positional fields. Any other kind is refused.
Check decode_tagged(Value& v, const std::vector<std::string_view>& names, const std::string& enum_name,
                    const std::vector<int>& to_engine, TaggedResult& out) {
    if (v.kind == Kind::Object) {
        const Value* tag = nullptr;
        for (const auto& member : v.members) {
            if (member.key != "command") continue;
            // A second "command" member is refused even when it repeats the same name.
            if (tag != nullptr) return Failure{"duplicate field `command`"};
            tag = &member.value;
            // Each tag is looked up as soon as it is found, so an unknown name is reported before
            // any field is examined.
            if (auto bad = find_command(*tag, names, out.name_index)) return bad;
        }
        if (tag == nullptr) return Failure{"missing field `command`"};
        const int engine_index = to_engine[out.name_index];
        if (engine_index < 0) {
            // In object form the other members of these commands are not examined at all.
            return std::nullopt;  // the daemon's own commands carry no fields
        }
        const auto& shape = command_table()[static_cast<std::size_t>(engine_index)];
        std::vector<FieldValue> fields;
        if (auto bad = match_members(v, shape, fields)) return bad;
        // `decode` builds the alternative from `fields`, which are in declaration order.
        out.request = shape.decode(fields);
        return std::nullopt;
    }
    if (v.kind == Kind::Array) {
        if (v.items.empty()) return Failure{"missing field `command`"};
        if (auto bad = find_command(v.items[0], names, out.name_index)) return bad;
        const int engine_index = to_engine[out.name_index];
        // A spec with no fields, so the array form of a daemon-only command must be the tag alone;
        // anything more fails as an invalid length.
        const CommandSpec empty{};
        const auto& shape = engine_index < 0 ? empty : command_table()[static_cast<std::size_t>(engine_index)];
        std::vector<FieldValue> fields;
        if (auto bad = match_elements(v, shape, enum_name, fields)) return bad;
        if (engine_index >= 0) out.request = shape.decode(fields);
        return std::nullopt;
    }
    // For example, a bare number gives "invalid type: …, expected internally tagged enum
    // EngineRequest".
    return invalid_type(v, "internally tagged enum " + enum_name);
}

// Maps each position i to i. It is built once, on the first call.
const std::vector<int>& engine_identity() {
    static const std::vector<int> map = [] {
        std::vector<int> m;
        for (std::size_t i = 0; i < command_names().size(); ++i) m.push_back(static_cast<int>(i));
        return m;
    }();
    return map;
}

// Daemon command i -> request alternative; engine_version and shutdown have none.
const std::vector<int>& daemon_to_engine() {
    // Takes the position of each daemon name in command_names, or -1 when absent; if a name
    // occurred twice, the last match would win.
    static const std::vector<int> map = [] {
        std::vector<int> m;
        for (auto name : daemon_command_names()) {
            int index = -1;
            for (std::size_t i = 0; i < command_names().size(); ++i) {
                if (command_names()[i] == name) index = static_cast<int>(i);
            }
            m.push_back(index);
        }
        return m;
    }();
    return map;
}

// Renders the message against `source` at `offset` and returns it as a failure.
tl::unexpected<std::string> diagnose(std::string_view source, std::string text, std::size_t offset) {
    return fail(json::diagnostic(source, json::Fault{std::move(text), offset}));
}

// Errors found here are placed at the end of the payload value itself, not of the whole envelope.
Result<DaemonPayload> decode_payload(std::string_view source, Value& v) {
    TaggedResult tagged;
    if (auto bad = decode_tagged(v, daemon_command_names(), "DaemonPayload", daemon_to_engine(), tagged)) {
        return diagnose(source, bad->text, v.end);
    }
    const auto name = daemon_command_names()[tagged.name_index];
    // These two names map to -1 and are answered before `tagged.request` is touched; every other
    // daemon name maps to a request alternative.
    if (name == "engine_version") return DaemonPayload{EngineVersion{}};
    if (name == "shutdown") return DaemonPayload{Shutdown{}};
    return DaemonPayload{std::move(*tagged.request)};
}

}  // namespace

Result<EngineRequest> decode_request(std::string_view text) {
    json::Reader reader(text);
    Value v;
    // Depth 3 keeps the request, its fields and the elements of list fields.
    if (!reader.read_value(v, 3)) return fail(json::diagnostic(text, reader.fault()));
    TaggedResult tagged;
    if (auto bad = decode_tagged(v, command_names(), "EngineRequest", engine_identity(), tagged)) {
        return diagnose(text, bad->text, v.end);
    }
    if (!reader.finish()) return fail(json::diagnostic(text, reader.fault()));
    // Always set, since engine_identity maps no name to -1.
    return std::move(*tagged.request);
}

Result<DaemonEnvelope> decode_daemon_envelope(std::string_view text) {
    json::Reader reader(text);
    Value v;
    // Depth 4: the envelope, the payload, its fields and the elements of list fields.
    if (!reader.read_value(v, 4)) return fail(json::diagnostic(text, reader.fault()));
    // These holders double as seen flags for duplicate detection.
    std::optional<std::string> request_id;
    std::optional<DaemonPayload> payload;
    auto request_id_from = [&](Value& field) -> Check {
        if (field.kind != Kind::String) return invalid_type(field, "a string");
        request_id = std::move(field.text);
        return std::nullopt;
    };
    // Where a mistyped request id is reported: containers are refused before they are
    // entered, everything else after it was read.
    auto type_offset = [](const Value& field) {
        // For example, "request_id": [1] reports at the '[' and "request_id": 5 reports after the
        // 5.
        return field.kind == Kind::Array || field.kind == Kind::Object ? field.start : field.end;
    };
    if (v.kind == Kind::Object) {
        for (auto& member : v.members) {
            if (member.key == "request_id") {
                // Reported at the end of the repeated key.
                if (request_id) return diagnose(text, "duplicate field `request_id`", member.key_end);
                if (auto bad = request_id_from(member.value)) {
                    return diagnose(text, bad->text, type_offset(member.value));
                }
            } else if (member.key == "payload") {
                if (payload) return diagnose(text, "duplicate field `payload`", member.key_end);
                // The payload is decoded when met, so its error comes before a later duplicate or
                // missing request_id is noticed; the failure is already positioned.
                auto decoded = decode_payload(text, member.value);
                if (!decoded) return fail(decoded.error());
                payload = std::move(*decoded);
            }
        }
        // request_id is checked before payload, so an empty object reports request_id.
        if (!request_id) return diagnose(text, "missing field `request_id`", v.end);
        if (!payload) return diagnose(text, "missing field `payload`", v.end);
    } else if (v.kind == Kind::Array) {
        if (v.items.empty()) {
            return diagnose(text, "invalid length 0, expected struct DaemonEnvelope with 2 elements", v.end);
        }
        // The type of the first element is checked before the length, so [5] fails on the type and
        // ["x"] fails on the length.
        if (auto bad = request_id_from(v.items[0])) return diagnose(text, bad->text, type_offset(v.items[0]));
        if (v.items.size() < 2) {
            return diagnose(text, "invalid length 1, expected struct DaemonEnvelope with 2 elements", v.end);
        }
        auto decoded = decode_payload(text, v.items[1]);
        if (!decoded) return fail(decoded.error());
        payload = std::move(*decoded);
        // Surplus elements are reported only after the payload has decoded.
        if (v.items.size() > 2) {
            return diagnose(
                text, "invalid length " + std::to_string(v.items.size()) + ", expected 2 elements in sequence", v.end);
        }
    } else {
        return diagnose(text, invalid_type(v, "struct DaemonEnvelope")->text, v.end);
    }
    // Text after the value is rejected last, after every other check.
    if (!reader.finish()) return fail(json::diagnostic(text, reader.fault()));
    return DaemonEnvelope{std::move(*request_id), std::move(*payload)};
}

}  // namespace tarnwick::ipc
