/*
 * Loads the working-memory summary under a project root. The file is parsed by the strict base
 * JSON reader, its value tree is moved into an nlohmann::json, and the document is then completed
 * with default_payload's members and, when its schema version is too new, given a downgrade
 * warning. A missing file or a document that is not an object yields the plain defaults, while
 * read and parse failures come back as failures.
 */
#include "memory/state.hpp"

#include <limits>
#include <string>

#include "base/fs.hpp"
#include "base/json_reader.hpp"

namespace tarnwick::memory::state {
namespace {

using nlohmann::json;

// Values from the strict reader are at most 128 containers deep, so this recursion is bounded.
json to_json(base::json::Value&& value) {
    using base::json::Kind;
    // Each Kind maps to the matching nlohmann value; strings, items and members are moved out of
    // the reader's tree one level at a time.
    switch (value.kind) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return value.boolean;
        case Kind::Unsigned: return value.unsigned_value;
        case Kind::Signed: return value.signed_value;
        case Kind::Float: return value.float_value;
        case Kind::String: return std::move(value.text);
        case Kind::Array: {
            json out = json::array();
            for (auto& item : value.items) out.push_back(to_json(std::move(item)));
            return out;
        }
        case Kind::Object: {
            json out = json::object();
            // A repeated key keeps its last value.
            for (auto& member : value.members) out[std::move(member.key)] = to_json(std::move(member.value));
            return out;
        }
    }
    return nullptr;
}

// Exactly one JSON value, white space around it allowed; failures carry the reader's
// positioned diagnostic.
Result<json> parse_document(std::string_view text) {
    base::json::Reader reader(text);
    base::json::Value value;
    // Both the single value read and finish must succeed; on either failure reader.fault() locates
    // the problem inside text for the diagnostic.
    if (!reader.read_value(value, std::numeric_limits<int>::max()) || !reader.finish()) {
        return fail(base::json::diagnostic(text, reader.fault()));
    }
    return to_json(std::move(value));
}

// Example: version 3 gives "work_memory.json schema_version=3 is newer than this engine supports
// (max 1)".
std::string downgrade_text(std::uint64_t version) {
    return "work_memory.json schema_version=" + std::to_string(version) + " is newer than this engine supports (max " +
           std::to_string(kMaxSupportedSchemaVersion) + ")";
}

}  // namespace

json default_payload() {
    json out = json::object();
    out["schema_version"] = 1;
    out["active_intent"] = nullptr;
    out["next_action"] = nullptr;
    out["decisions"] = json::array();
    out["relevant_files"] = json::array();
    out["verification"] = json::array();
    out["risks"] = json::array();
    out["observed_context"] = json::array();
    out["archived_decisions"] = json::array();
    out["downgrade_warning"] = "";
    return out;
}

Result<json> read_summary(const std::filesystem::path& root) {
    auto text = base::read_text_if_exists(root / ".tarnwick" / kFileName);
    // The outer result fails only on a read error; an empty optional means the file does not
    // exist, which yields the defaults rather than a failure.
    if (!text) return fail(text.error());
    if (!*text) return default_payload();
    auto document = parse_document(**text);
    if (!document) return fail("work_memory.json parse: " + document.error());
    // Valid JSON that is not an object, such as an array or a number, is dropped entirely in
    // favour of the defaults.
    if (!document->is_object()) return default_payload();

    json summary = std::move(*document);
    json defaults = default_payload();
    // Only absent members are filled; present ones keep their value even when of another type, so
    // "decisions": null stays null, and unknown members pass through unchanged.
    for (auto& [key, value] : defaults.items()) {
        if (!summary.contains(key)) summary[key] = std::move(value);
    }
    // Only a plain non-negative integer literal counts as a version; 2.0 or "2" do not.
    const json& version = summary["schema_version"];
    if (version.is_number_unsigned() && version.get<std::uint64_t>() > kMaxSupportedSchemaVersion) {
        json& warning = summary["downgrade_warning"];
        // A non-empty string warning already in the file is kept; an empty or non-string one is
        // replaced. Example: schema_version 2 gets downgrade_text(2), while 1, 0, -1 or 2.5 leave
        // the document as read.
        if (!warning.is_string() || warning.get_ref<const std::string&>().empty()) {
            warning = downgrade_text(version.get<std::uint64_t>());
        }
    }
    return summary;
}

}  // namespace tarnwick::memory::state
