// The one list of commands. Each entry gives the command's name, its fields with their
// JSON types and whether each is required, what its answer looks like, its decoder and
// its handler; the reader, the command names, the dispatcher, the daemon's command list
// and the published documentation and schemas are all derived from it. The entries stand
// in the order of the request variant (checked when the table is compiled), which is also
// the order the reader's diagnostics list the names in and the order of the array form.
// The table is immutable and safe to read from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ipc/protocol.hpp"

namespace tarnwick::ipc {

// How a field's JSON value is read. Root and Paths hold file-system paths (texts that
// must reach the system whole); Tool is the one optional text with a default of its own.
enum class FieldType { Text, Root, OptionalText, U64, OptionalU64, Bool, Texts, Paths, OptionalTexts, Tool };

// Absent is an error for a required field; null is an error wherever the field is not
// nullable (`tool` may be left out but not given as null).
bool is_required(FieldType type);
bool is_nullable(FieldType type);

struct FieldSpec {
    std::string_view name;
    FieldType type;
};

// One field's value as read: absent/null, text, number, flag or list of texts.
using FieldValue = std::variant<std::monostate, std::string, std::uint64_t, bool, TextList>;

// The response shape a command answers with on success; every command may also answer
// with the error shape.
enum class AnswerShape {
    Ok,
    Retention,
    DbViewer,
    DbMaintenance,
    GraphSummary,
    ProjectScan,
    SecretScan,
    Setting,
    AnchorMeta,
    AnchorIntent,
    MemorySummary,
    Overlap
};

struct CommandSpec {
    std::string_view name;
    std::string_view alternative;  // the request record's name, used by the array-form diagnostics
    std::span<const FieldSpec> fields;
    // What the command does, in one sentence, for people reading the documentation.
    std::string_view summary;
    AnswerShape shape;
    // The `result` words of its success answers, and for OkResponse the members it fills
    // (all others are written as null).
    std::span<const std::string_view> results;
    std::span<const std::string_view> filled;
    // The error codes the dispatcher answers its failures with; empty when it cannot fail.
    std::span<const std::string_view> error_codes;
    bool daemon;  // also served inside the daemon's envelope
    // Builds the request from its fields, given in table order and already checked.
    EngineRequest (*decode)(std::vector<FieldValue>& fields);
    // Runs the one operation and turns its outcome into the answer.
    EngineResponse (*handle)(EngineRequest&& request);
};

// Indexed like EngineRequest.
std::span<const CommandSpec> command_table();

template <class Request, std::size_t I = 0>
consteval std::size_t alternative_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, EngineRequest>, Request>) {
        return I;
    } else {
        return alternative_index<Request, I + 1>();
    }
}

// The table's error code `which` of the command whose request record is `Request`: the
// dispatcher answers failures with it, so the published codes are the ones sent.
template <class Request>
std::string failure_code(std::size_t which = 0) {
    return std::string(command_table()[alternative_index<Request>()].error_codes[which]);
}

}  // namespace tarnwick::ipc
