/*
 * Builds the engine's protocol reference in Markdown, and its request JSON Schema, from the ipc
 * command table. request_schema turns each command's field specs into an object form and an array
 * form. with_table_enums writes the table's result words and error codes into a response schema.
 * render_protocol_doc joins fixed prose, tables drawn from the command table and the response
 * schema's $defs, and example request/answer pairs looked up by name in Examples. A field with no
 * written meaning, or a missing example, throws and stops generation; indent_json pretty-prints
 * answers for display.
 */
#include "docs/protocol_doc.hpp"

#include "ipc/daemon_protocol.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>

namespace tarnwick::test::docs {
namespace {

using ipc::AnswerShape;
using ipc::CommandSpec;
using ipc::FieldType;

// What each request field means, by name (a name means the same in every command).
const std::map<std::string_view, std::string_view>& field_meanings() {
    // Keys and values are string_views of literals, so the map owns no strings; the static is
    // built on first call and shared afterward. Every field name used in the command table needs
    // an entry here.
    static const std::map<std::string_view, std::string_view> meanings = {
        {"root", "the project root directory; a relative path is taken from the engine's working directory"},
        {"message", "the checkpoint's message"},
        {"trigger", "what started the checkpoint, for example \"manual\", \"git_commit\" or \"safe_restore\""},
        {"git_commit_sha", "the commit the checkpoint goes with"},
        {"git_commit_message", "that commit's message"},
        {"checkpoint_id", "the checkpoint's id"},
        {"from_checkpoint_id", "the older side of the comparison"},
        {"to_checkpoint_id", "the newer side of the comparison"},
        {"relative_paths", "project-relative paths, \"/\" between components"},
        {"cap", "at most this many suggestions"},
        {"keep_latest", "how many of the newest checkpoints to keep"},
        {"apply", "false: only report; true: back the catalogue up, then checkpoint its log and vacuum it"},
        {"enabled", "the setting's new value"},
        {"anchor_name", "the anchor's name"},
        {"intent", "what the anchor is for"},
        {"connects", "what the anchor connects to"},
        {"warning", "a warning shown with the anchor"},
        {"aliases", "other names of the anchor"},
        {"description", "a longer description"},
        {"diff_text", "a unified diff"},
        {"path_hint", "the file the diff is about, returned unchanged"},
        {"tool", "the calling tool's name, recorded in the memory audit log"},
        {"request_tokens", "the first token list"},
        {"candidate_tokens", "the second token list"},
    };
    return meanings;
}

// Throws std::runtime_error naming the field when it has no entry. A field added to the command
// table without a meaning here therefore makes both the schema and the document fail to build.
std::string_view meaning(std::string_view field) {
    const auto it = field_meanings().find(field);
    if (it == field_meanings().end()) throw std::runtime_error("no meaning written for field " + std::string(field));
    return it->second;
}

ordered_json no_nul_text() { return ordered_json{{"type", "string"}, {"pattern", "^[^\\u0000]*$"}}; }

// Maps a field's FieldType to its JSON Schema fragment, in parallel with field_type_text below,
// which states the same rules in prose; the two switches need changing together. Optional types
// admit null through a two-element "type" array. A Root is a non-empty string without NUL, the
// rule kLimits describes.
ordered_json field_schema(const ipc::FieldSpec& field) {
    ordered_json s;
    switch (field.type) {
        case FieldType::Text:
        case FieldType::Tool: s = {{"type", "string"}}; break;
        case FieldType::Root: s = {{"type", "string"}, {"minLength", 1}, {"pattern", "^[^\\u0000]*$"}}; break;
        case FieldType::OptionalText: s = {{"type", {"string", "null"}}}; break;
        case FieldType::U64:
            // The maximum is typed as std::uint64_t so the schema holds the exact value
            // 18446744073709551615, the largest unsigned 64-bit integer.
            s = {{"type", "integer"}, {"minimum", 0}, {"maximum", std::uint64_t{18446744073709551615u}}};
            break;
        case FieldType::OptionalU64:
            s = {{"type", {"integer", "null"}}, {"minimum", 0}, {"maximum", std::uint64_t{18446744073709551615u}}};
            break;
        case FieldType::Bool: s = {{"type", "boolean"}}; break;
        case FieldType::Texts: s = {{"type", "array"}, {"items", {{"type", "string"}}}}; break;
        case FieldType::Paths: s = {{"type", "array"}, {"items", no_nul_text()}}; break;
        case FieldType::OptionalTexts: s = {{"type", {"array", "null"}}, {"items", {{"type", "string"}}}}; break;
    }
    // The description is added last, so it follows the type rules in the written schema.
    s["description"] = meaning(field.name);
    return s;
}

ordered_json object_form(const CommandSpec& c) {
    // The command member comes first and is required for every command. Each field adds a
    // property, and joins "required" only when is_required says its type demands it.
    ordered_json properties = {{"command", {{"const", c.name}}}};
    ordered_json required = {"command"};
    for (const auto& f : c.fields) {
        properties[std::string(f.name)] = field_schema(f);
        if (ipc::is_required(f.type)) required.push_back(f.name);
    }
    return {{"type", "object"}, {"description", c.summary}, {"properties", properties}, {"required", required}};
}

// The reader's array form: the name, then every field in table order; `tool` alone may be
// left off the end.
ordered_json array_form(const CommandSpec& c) {
    // The double braces make a one-element array holding {"const": name}, the first prefix item;
    // each field's schema follows in table order.
    ordered_json items = {{{"const", c.name}}};
    for (const auto& f : c.fields) items.push_back(field_schema(f));
    // The count is the name plus every field. For a command with fields root, checkpoint_id and
    // tool, maxItems is 4, and because the last field is a Tool, minItems is 3. Only a trailing
    // Tool may be left off; other optional fields must appear as null. "items": false forbids
    // anything past the prefix.
    std::size_t min = c.fields.size() + 1;
    if (!c.fields.empty() && c.fields.back().type == FieldType::Tool) --min;
    return {{"type", "array"},
            {"prefixItems", items},
            {"items", false},
            {"minItems", min},
            {"maxItems", c.fields.size() + 1}};
}

// shape_name indexes this array by AnswerShape's numeric value, so the entries must stay in the
// enum's declaration order. render_protocol_doc also walks it to order the answer sections.
const char* const kShapeNames[] = {
    "OkResponse",           "RetentionResponse",    "DbViewerResponse",      "DbMaintenanceResponse",
    "GraphSummaryResponse", "ProjectScanResponse",  "SecretScanResponse",    "SettingResponse",
    "AnchorMetaResponse",   "AnchorIntentResponse", "MemorySummaryResponse", "OverlapResponse"};

// Turns a heading into the fragment its links use. Spaces become '-', backticks and dots are
// dropped, and everything else is lowercased. So "OkResponse" becomes "okresponse", and
// "`checkpoint_list`" becomes "checkpoint_list".
std::string anchor(std::string_view name) {
    std::string out;
    for (char ch : name) {
        if (ch == ' ')
            out += '-';
        else if (ch != '`' && ch != '.')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

std::string link(std::string_view def) { return "[" + std::string(def) + "](#" + anchor(def) + ")"; }

// Quotes each word and separates them with ", ", except the last pair, which takes the joint.
// {"a", "b", "c"} with "or" gives "a", "b" or "c", each in double quotes. Two words give "a" or
// "b", one word is just quoted, and none give an empty string.
std::string quoted_list(std::span<const std::string_view> words, std::string_view joint) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i != 0) out += (i + 1 == words.size()) ? std::string(" ") + std::string(joint) + " " : std::string(", ");
        out += "\"" + std::string(words[i]) + "\"";
    }
    return out;
}

// Backticked words separated by ", " with no joining word: {"A", "B"} gives `A`, `B`.
std::string code_list(std::span<const std::string_view> words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", `" : "`") + std::string(words[i]) + "`";
    return out;
}

// Describes a schema fragment in prose for the member tables. A $ref of "#" points at the whole
// answer schema, so such a member reads "an engine answer". Any other $ref links to its last path
// segment, so "#/$defs/X" becomes a link to X. const and enum values appear as JSON text, and
// anyOf alternatives are joined with " or ".
std::string type_text(const ordered_json& s) {
    if (s.contains("$ref")) {
        const auto ref = s["$ref"].get<std::string>();
        return ref == "#" ? "an engine answer" : link(ref.substr(ref.rfind('/') + 1));
    }
    if (s.contains("const")) return "`" + s["const"].dump() + "`";
    if (s.contains("enum")) {
        std::string out = "one of ";
        for (std::size_t i = 0; i < s["enum"].size(); ++i) out += (i ? ", `" : "`") + s["enum"][i].dump() + "`";
        return out;
    }
    if (s.contains("anyOf")) {
        std::string out;
        for (const auto& alt : s["anyOf"]) out += (out.empty() ? "" : " or ") + type_text(alt);
        return out;
    }
    auto one = [&](const std::string& t) -> std::string {
        // s.value falls back to -1 when there is no minimum, so only an integer whose minimum is
        // exactly 0 is marked unsigned.
        if (t == "integer") return s.value("minimum", -1) == 0 ? "integer (unsigned)" : "integer";
        // Items are described recursively: {"type":"array","items":{"type":"string"}} gives "array
        // of string". An array with no items schema reads "array of anything".
        if (t == "array") return "array of " + (s.contains("items") ? type_text(s["items"]) : std::string("anything"));
        return t;
    };
    // A type array such as ["string","null"] reads "string or null".
    if (s["type"].is_array()) {
        std::string out;
        for (const auto& t : s["type"]) out += (out.empty() ? "" : " or ") + one(t.get<std::string>());
        return out;
    }
    return one(s["type"].get<std::string>());
}

// One row per property, in the order the response schema lists them; a member without a
// description gets an empty Meaning cell.
std::string members_table(const ordered_json& def) {
    std::string out = "| Member | JSON type | Meaning |\n|---|---|---|\n";
    for (const auto& [key, s] : def["properties"].items()) {
        out += "| `" + key + "` | " + type_text(s) + " | " + s.value("description", "") + " |\n";
    }
    return out;
}

// Prose counterpart of field_schema, used in the per-command field tables. The final return is
// reached only for a value outside the listed enumerators.
std::string field_type_text(FieldType type) {
    switch (type) {
        case FieldType::Text: return "string";
        case FieldType::Root: return "string, not empty, no NUL byte";
        case FieldType::OptionalText: return "string or null";
        case FieldType::U64: return "integer 0 to 18446744073709551615";
        case FieldType::OptionalU64: return "integer 0 to 18446744073709551615, or null";
        case FieldType::Bool: return "boolean";
        case FieldType::Texts: return "array of strings";
        case FieldType::Paths: return "array of strings without NUL bytes";
        case FieldType::OptionalTexts: return "array of strings, or null";
        case FieldType::Tool: return "string";
    }
    return "";
}

// Tells what the reader does without the field. A missing Tool takes a fixed name, but an explicit
// null is an error. A required field is an error either way. cap is matched by name and defaults
// to 5; any other optional field means none.
std::string absent_text(const ipc::FieldSpec& f) {
    if (f.type == FieldType::Tool) return "absent: \"twk-gui\"; null: error";
    if (ipc::is_required(f.type)) return "error";
    if (f.name == "cap") return "5";
    return "none";
}

// The daemon form only changes the labels to "Request line" and "Answer line". The request is
// shown as sent; the answer, a compact line, goes through indent_json.
std::string example_block(const Example& e, bool daemon = false) {
    std::string out = daemon ? "Request line:\n\n```json\n" : "Request:\n\n```json\n";
    out += e.request + "\n```\n\nAnswer";
    out += daemon ? " line" : "";
    out += ":\n\n```json\n" + indent_json(e.answer) + "\n```\n";
    return out;
}

// Throws with the missing key, so a scenario that lacks an example the document needs makes
// generation fail instead of leaving a gap.
const Example& find(const std::map<std::string, Example>& m, const std::string& key) {
    const auto it = m.find(key);
    if (it == m.end()) throw std::runtime_error("the scenario has no example " + key);
    return it->second;
}

// Renders one command's section: heading, summary, mode, field table, answer shape with its result
// words, and error codes. Then come its main example from examples.commands and every extra case
// whose key starts with the command's name and a colon.
std::string command_section(const CommandSpec& c, const Examples& examples) {
    std::string out = "### `" + std::string(c.name) + "`\n\n" + std::string(c.summary) + "\n\n";
    out += c.daemon ? "Served in one-shot mode and by the daemon.\n\n" : "Served in one-shot mode only.\n\n";
    if (c.fields.empty()) {
        out += "Fields: none; other members are ignored.\n\n";
    } else {
        out += "| Field | JSON type | Required | When absent or null | Meaning |\n|---|---|---|---|---|\n";
        for (const auto& f : c.fields) {
            out += "| `" + std::string(f.name) + "` | " + field_type_text(f.type) + " | " +
                   (ipc::is_required(f.type) ? "yes" : "no") + " | " + absent_text(f) + " | " +
                   std::string(meaning(f.name)) + " |\n";
        }
        out += "\n";
    }
    out += "Answer: " + link(shape_name(c.shape)) + " with `result` " + quoted_list(c.results, "or");
    // An OkResponse shares one shape across commands, so the section also names which members this
    // command fills.
    if (c.shape == AnswerShape::Ok) {
        out += c.filled.empty() ? "; every other member is null"
                                : "; fills " + code_list(c.filled) + ", every other member is null";
    }
    out += ".\n\n";
    out += c.error_codes.empty() ? std::string("Errors: none from the command itself (it cannot fail).\n\n")
                                 : "Errors: " + code_list(c.error_codes) + ", with the operation's failure text.\n\n";
    out += example_block(find(examples.commands, std::string(c.name)));
    const std::string prefix = std::string(c.name) + ":";
    // The map is sorted, so lower_bound finds the first key not below "name:", and every key
    // starting with it follows in a row. rfind(prefix, 0) == 0 tests starts-with and ends the run.
    // The colon keeps out longer command names that share the prefix, such as name_preview. A key
    // "name:empty list" appears as "Another example (empty list)".
    for (auto it = examples.cases.lower_bound(prefix); it != examples.cases.end() && it->first.rfind(prefix, 0) == 0;
         ++it) {
        out += "\nAnother example (" + it->first.substr(prefix.size()) + "):\n\n" + example_block(it->second);
    }
    return out;
}

// Fixed prose written verbatim at the start of the document. Unlike the tables, it is not derived
// from the command table, so its statements about modes, envelopes and the daemon's own commands
// are kept by hand.
constexpr std::string_view kIntro = R"(# The engine's protocol

`tarnwick_engine` answers JSON requests about one project (the *root*): checkpoints, restores, the
catalogue, settings and a few smaller questions. This document is what a front end needs to talk to it:
the two modes, every command with its fields and its answer, the limits, and the order in which a front
end should restore. The JSON Schemas beside it, `docs/schema/request.schema.json` and
`docs/schema/response.schema.json` (draft 2020-12), say the same for programs, and
`clients/typescript/` is a typed client built on them.

This file is generated. Its tables come from the engine's command table and the response schema, and
every example is a real request sent to the built engine on a small project, with its real answer. The
test `ProtocolDoc.DocumentMatchesTheEngine` regenerates it and fails when this file differs; after a change
to the protocol, rewrite it (and the request schema) with

```sh
TARNWICK_UPDATE_DOCS=1 build/bin/tarnwick_tests --gtest_filter='ProtocolDoc.*'
```

What varies from run to run is replaced in the examples: the project's path by `/home/user/project`,
each creation time by `2025-01-01T12:NN:00.000000Z` and each checkpoint id by the matching
`2025010112NN00000000Z`, numbered in order of first appearance (a time and its id keep the same NN).
Answers are shown indented; the engine writes each as one compact line (no white space between
tokens, members in the order shown), ended by a line feed.

## Modes

**One-shot.** Run `tarnwick_engine` with no arguments, write one request to its standard input and
close it. It writes one answer line to standard output and exits with status 0, whatever the answer.
Nothing is kept between runs.

```sh
echo '{"command":"checkpoint_list","root":"/home/user/project"}' | build/bin/tarnwick_engine
```

Besides each command's own error codes, one-shot mode answers `STDIN_READ_FAILED` when standard input
cannot be read or is not UTF-8 (message "stream did not contain valid UTF-8"), `INVALID_JSON` when the
input is not one request (the reader's diagnostic, such as "missing field `checkpoint_id` at line 1
column 62"), and, only if an answer cannot be encoded, a fixed line with `SERIALIZE_FAILED`.

**Daemon.** `tarnwick_engine --daemon --root /home/user/project` serves that one root over the Unix
stream socket `.tarnwick/engine.sock` below it and writes its process id to `.tarnwick/engine.pid`
(both mode 0600). Each request is one line, a `DaemonEnvelope`:

```json
{"request_id":"7","payload":{"command":"checkpoint_list","root":"/home/user/project"}}
```

`request_id` is any string the client chooses; `payload` is a request exactly as in one-shot mode.
The answer is one line, a `DaemonResponseEnvelope` ([schema](schema/response.schema.json)):

| Case | Members, in order |
|---|---|
| handled | `request_id`, `status` = "ok", `result` ("handled", or "engine_version" / "shutdown" for the daemon's own commands), `payload` (the engine's answer, or null) |
| not handled | `request_id` (empty when the line was not an envelope), `status` = "error", `code`, `message` |

A command that fails inside the daemon is still "ok" and "handled": its `payload` is the engine's
error answer. The envelope's own error codes are `INVALID_DAEMON_JSON` (the line is not an envelope of
a daemon command: malformed JSON, a missing field, a command the daemon does not serve, a root that is
empty or holds a NUL byte), `DAEMON_ROOT_MISMATCH` (the payload's `root` is another directory than the
daemon's; a trailing slash or a symbolic link to the same directory is fine) and `SERIALIZE_FAILED`.
Requests on one connection are answered in order, one line each; keep the connection open and send
the next line. The daemon serves one connection at a time (others wait in the listen queue), so
a front end should hold one connection and close it when idle. It stops on `shutdown`, or after
`TARNWICK_ENGINE_IDLE_TIMEOUT_SECONDS` seconds (default 300) without a connection, and removes its socket
and pid file. A second daemon for the same root refuses to start.

The daemon serves `engine_info`, `engine_version`, `shutdown` and the checkpoint and catalogue commands
(each command below says whether); the settings, anchor, memory, secret-scan and overlap commands are
one-shot only, and the daemon answers them with `INVALID_DAEMON_JSON`.

| Daemon command | Fields | Answer |
|---|---|---|
| `engine_version` | none | `result` "engine_version", `payload` an [OkResponse](#okresponse) whose `result` is "engine_version" and `message` the engine's version |
| `shutdown` | none | `result` "shutdown", `payload` null; the daemon then stops |

)";

// Fixed prose on how the reader decodes requests, placed after the daemon examples.
constexpr std::string_view kRequests = R"(## Requests

A request is one JSON object. Its member `command` names the command (anywhere among the members,
exactly once); the command's fields are further members of the same object. Members that are not
fields of the command are ignored. A field given twice, a missing required field, a field of the
wrong JSON type and anything after the object fail the whole request; nothing is half decoded.

- A string field takes only a JSON string; null only where the field's table says so.
- An integer field takes a plain JSON integer from 0 to 18446744073709551615: no sign, fraction or
  exponent (`3`, not `3.0` or `3e0`).
- A boolean takes `true` or `false`; a list takes an array of strings (it may be empty).
- A required field may not be null. An optional field that is absent or null means "none".

The reader also takes the older array form, `["checkpoint_restore", "/home/user/project", "2025..."]`:
the name, then every field in table order, optional ones as null (`tool` may be left off the end). New
front ends should send objects.

The request schema describes both forms. Two rules are beyond a schema and are only the reader's: a
member given twice, and the spelling of numbers (a schema takes `3.0` as an integer, the reader does
not; integers above 2^53 also lose precision in JavaScript before they are sent).

)";

// Fixed prose of size, path, client and listing limits, placed after the answer shapes.
constexpr std::string_view kLimits = R"(## Limits

- Size: one request may be at most 64 MiB (67,108,864 bytes): the whole of standard input in one-shot
  mode, one line without its line feed in the daemon. Past the limit nothing more is kept. One-shot mode
  reads its input to the end and answers `STDIN_READ_FAILED` with "request is longer than 67108864 bytes";
  the daemon answers `INVALID_DAEMON_JSON` with "daemon stream read failed: request line is longer than
  67108864 bytes" and closes that connection.
- Paths: a `root` that is empty or holds a NUL byte, or a `relative_paths` entry with a NUL byte, is
  refused where the request is read (`INVALID_JSON`, or `INVALID_DAEMON_JSON` in the daemon), before
  anything is touched. A system call would stop at the NUL and act on another, shorter path. A relative
  root is taken relative to the engine's working directory.
- Daemon clients: whatever goes wrong on one connection (a client gone before its answer, a failed read
  or write, a line that is not UTF-8 or is over the limit) ends that connection only, after an error
  answer where it can still be given. The daemon goes on serving everyone else and keeps its socket and
  pid file. It never waits for a client: every write is non-blocking, and a connection holds at most
  about 512 KiB of unsent answer; the daemon stops reading from a client that does not take its answers
  until it does.
- Long listings: the `checkpoint_list` answer is written while the catalogue is read (it may be hundreds
  of megabytes), a piece at a time as its client reads it, from one snapshot of the catalogue, while
  every other client is served meanwhile. A failure found before its first 256 KiB leave is answered as
  usual with `CHECKPOINT_LIST_FAILED`; after that the line stops where it is, never closed into valid
  JSON: in one-shot mode the line is then ended, the reason goes to standard error and the exit status
  is 1; in the daemon that connection alone is closed. The daemon also closes the connection of a client
  that takes nothing of its listing for 10 seconds, which ends that listing's read of the catalogue. A
  client should treat an answer line that is not valid JSON as a failed listing.
- One daemon per root: a daemon holds the lock `.tarnwick/engine.lock` for as long as it runs, and a
  second daemon for the same root is refused ("daemon already running for this root: " and the socket
  path) even when `engine.sock` has been deleted. A deleted socket file is put back within about a
  second; if another file has taken its place, the daemon stops.

)";

// Ends with a lead-in line, so the three numbered examples that render_protocol_doc appends follow
// it directly.
constexpr std::string_view kRestoreIntro = R"(## Restoring: the sequence a front end should follow

A restore overwrites and deletes the user's files. Whatever the user picked, a front end should:

1. **Preview.** Send `checkpoint_restore_preview` (the whole tree) or `checkpoint_restore_files_preview`
   (selected files) and show the user what will be replaced, brought back and deleted. If the summary's
   `replace_count`, `restore_missing_count` and `delete_count` are all 0, there is nothing to do; stop.
2. **Keep the present.** Send `checkpoint_create` with `trigger` "safe_restore" and a message that says
   what is about to happen. Retention always keeps such checkpoints. Its answer is "created"
   with the id of the checkpoint that undoes the restore (show it to the user), or "no_changes" when
   the tree equals the newest checkpoint, which then already holds it (its id is the first of
   `checkpoint_list`). If it fails, do not restore.
3. **Restore.** Send `checkpoint_restore_files_safe` with the same selection, or `checkpoint_restore`
   for the whole tree.

If the engine is stopped half-way through a full restore, the project is a mix of old and new files;
running the same restore again completes it, and restoring the "safe_restore" checkpoint brings back
everything the project held before.

The three steps for two files, as the scenario behind this document ran them:

)";

}  // namespace

// Relies on kShapeNames matching AnswerShape's order.
std::string_view shape_name(AnswerShape shape) { return kShapeNames[static_cast<std::size_t>(shape)]; }

// One $defs entry per command, in table order, each referenced from the top-level oneOf. Then a
// single "array_form" def, whose oneOf holds every command's array form, is appended last. The
// envelope's payload refers to command defs by name, so any other daemon command name must also be
// a command-table name for its $ref to resolve.
ordered_json request_schema() {
    ordered_json defs = ordered_json::object();
    ordered_json one_of = ordered_json::array();
    ordered_json arrays = ordered_json::array();
    for (const auto& c : ipc::command_table()) {
        defs[std::string(c.name)] = object_form(c);
        one_of.push_back(ordered_json{{"$ref", "#/$defs/" + std::string(c.name)}});
        arrays.push_back(array_form(c));
    }
    one_of.push_back(ordered_json{{"$ref", "#/$defs/array_form"}});
    defs["array_form"] = {{"description", "The older form: the command's name, then its fields in table order."},
                          {"oneOf", arrays}};
    ordered_json payloads = ordered_json::array();
    for (const auto& name : ipc::daemon_command_names()) {
        // These two get a small inline object holding only the command member, instead of a $ref
        // into $defs.
        if (name == "engine_version" || name == "shutdown") {
            payloads.push_back(ordered_json{
                {"type", "object"}, {"properties", {{"command", {{"const", name}}}}}, {"required", {"command"}}});
        } else {
            payloads.push_back(ordered_json{{"$ref", "#/$defs/" + std::string(name)}});
        }
    }
    defs["DaemonEnvelope"] = {
        {"description", "One request line of the daemon."},
        {"type", "object"},
        {"properties",
         {{"request_id", {{"type", "string"}, {"description", "chosen by the client, echoed in the answer"}}},
          {"payload", {{"description", "a daemon command"}, {"oneOf", payloads}}}}},
        {"required", {"request_id", "payload"}}};
    return {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
            {"title", "EngineRequest"},
            {"description",
             "One request to tarnwick_engine: the whole of standard input in one-shot mode, the "
             "payload of a daemon envelope."},
            {"oneOf", one_of},
            {"$defs", defs}};
}

// Takes the response schema by value and returns it with result words and error codes filled from
// the command table. Words are collected per answer shape, and codes across all commands, each
// kept once in first-seen order, so the enums follow table order.
ordered_json with_table_enums(ordered_json schema) {
    std::map<std::string, std::vector<std::string>> results;
    std::vector<std::string> codes;
    for (const auto& c : ipc::command_table()) {
        auto& words = results[std::string(shape_name(c.shape))];
        for (auto r : c.results) {
            if (std::find(words.begin(), words.end(), r) == words.end()) words.emplace_back(r);
        }
        for (auto code : c.error_codes) {
            if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.emplace_back(code);
        }
    }
    // The daemon's engine_version answer is an OkResponse of its own.
    results["OkResponse"].push_back("engine_version");
    // The one-shot reader's own error codes go after the commands' codes.
    for (const char* code : {"INVALID_JSON", "STDIN_READ_FAILED", "SERIALIZE_FAILED"}) codes.emplace_back(code);
    auto& defs = schema["$defs"];
    // A shape with a single word gets a const and loses any enum; one with several gets an enum
    // and loses any const. If checkpoint_create alone used its shape, "created" and "no_changes"
    // would make an enum of both. Shapes that no command uses keep what the schema already had.
    for (const auto& [shape, words] : results) {
        auto& result = defs[shape]["properties"]["result"];
        if (words.size() == 1) {
            result.erase("enum");
            result["const"] = words.front();
        } else {
            result.erase("const");
            result["enum"] = words;
        }
    }
    // ErrorCode's list is replaced whole, not merged with what the schema held.
    defs["ErrorCode"]["enum"] = codes;
    return schema;
}

std::string render_protocol_doc(const Examples& examples, const ordered_json& request, const ordered_json& response) {
    (void)request;
    // Sections follow a fixed order: intro and daemon examples, requests, answer shapes, limits,
    // the restore sequence, the command summary and per-command sections, then records.
    std::string out(kIntro);
    out += "Daemon examples, from the same scenario (the daemon serving the project):\n\n";
    // Each of these names must exist in examples.cases; find throws otherwise.
    for (const auto& name : {"daemon_engine_version", "daemon_handled", "daemon_root_mismatch",
                             "daemon_not_a_daemon_command", "daemon_shutdown"}) {
        out += example_block(find(examples.cases, name), true) + "\n";
    }
    out += kRequests;
    out +=
        "## Answers\n\nEvery answer is one JSON object whose first member is `status`: \"ok\", or \"error\" for "
        "the error answer. Every success answer has `result` second, a word that says what was done. The "
        "shapes, with their members in the order they are written:\n\n";
    const auto& defs = response["$defs"];
    // shown collects the shapes already given a section, so the Records part below does not repeat
    // them.
    std::set<std::string> shown;
    // OkResponse and ErrorResponse lead. The loop then adds the remaining shapes in kShapeNames
    // order, skipping OkResponse so it is not listed twice.
    std::vector<std::string> shapes = {"OkResponse", "ErrorResponse"};
    for (const auto* name : kShapeNames) {
        if (std::string(name) != "OkResponse") shapes.emplace_back(name);
    }
    for (const auto& name : shapes) {
        out +=
            "### " + name + "\n\n" + defs[name]["description"].get<std::string>() + "\n\n" + members_table(defs[name]);
        if (name == "ErrorResponse") {
            out += "\nError codes: ";
            std::vector<std::string_view> codes;
            // get_ref returns a reference to the string held inside response, so the string_views
            // stay valid while response lives, which covers the code_list call below.
            for (const auto& code : defs["ErrorCode"]["enum"]) codes.push_back(code.get_ref<const std::string&>());
            out += code_list(codes) + ". Each command's section names its own.\n\nA failed operation:\n\n" +
                   example_block(find(examples.cases, "error_operation")) + "\nA request that is not one:\n\n" +
                   example_block(find(examples.cases, "error_invalid_json"));
        }
        out += "\n";
        shown.insert(name);
    }
    out += kLimits;
    out += kRestoreIntro;
    // The restore walkthrough reuses the main examples of the two restore commands and the
    // safe_restore case, so it shows the same run as their own sections.
    out += "1. Preview (`checkpoint_restore_files_preview`):\n\n" +
           example_block(find(examples.commands, "checkpoint_restore_files_preview")) +
           "\n2. Keep the present (`checkpoint_create`, trigger \"safe_restore\"):\n\n" +
           example_block(find(examples.cases, "restore_safe_checkpoint")) +
           "\n3. Restore (`checkpoint_restore_files_safe`):\n\n" +
           example_block(find(examples.commands, "checkpoint_restore_files_safe")) + "\n";
    out +=
        "## Commands\n\nIn the order of the command table, which is also the order the reader lists them in "
        "its diagnostics. At a glance (required fields in bold):\n\n"
        "| Command | Fields | Answer | Error codes | Daemon |\n|---|---|---|---|---|\n";
    for (const auto& c : ipc::command_table()) {
        std::string fields;
        for (const auto& f : c.fields) {
            const std::string name = "`" + std::string(f.name) + "`";
            // Required fields are set in bold, as the heading text above announces.
            fields += (fields.empty() ? "" : ", ") + (ipc::is_required(f.type) ? "**" + name + "**" : name);
        }
        // The link fragment is the bare command name. For names made of lowercase letters and
        // underscores, that is what anchor() makes of the section heading "`name`".
        out += "| [`" + std::string(c.name) + "`](#" + std::string(c.name) + ") | " +
               (fields.empty() ? "none" : fields) + " | " + link(shape_name(c.shape)) + " " +
               quoted_list(c.results, "or") + " | " +
               (c.error_codes.empty() ? std::string("none") : code_list(c.error_codes)) + " | " +
               (c.daemon ? "yes" : "no") + " |\n";
    }
    out += "\n";
    for (const auto& c : ipc::command_table()) out += command_section(c, examples) + "\n";
    out += "## Records\n\nThe objects nested in answers, members in the order they are written.\n\n";
    // Every remaining $def becomes a record section, in the response schema's order. ErrorCode is
    // a list of words rather than an object, and DaemonResponseEnvelope is covered in the
    // introduction.
    for (const auto& [name, def] : defs.items()) {
        if (shown.count(name) || name == "ErrorCode" || name == "DaemonResponseEnvelope") continue;
        out += "### " + name + "\n\n" + def["description"].get<std::string>() + "\n\n" + members_table(def) + "\n";
    }
    // Each section ends with a blank line; dropping the last character leaves the document ending
    // in a single line feed.
    out.pop_back();
    return out;
}

// Pretty-prints a compact JSON line by scanning characters, without parsing. It indents two spaces
// per depth and breaks the line after each comma and opening bracket and before each closing one;
// ": " follows each key. in_string leaves brackets, commas and colons inside strings untouched. A
// backslash copies the next character unexamined, so an escaped quote does not end the string.
std::string indent_json(std::string_view text) {
    std::string out;
    int depth = 0;
    bool in_string = false;
    auto newline = [&] { out += '\n' + std::string(static_cast<std::size_t>(depth) * 2, ' '); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (in_string) {
            out += ch;
            if (ch == '\\')
                out += text[++i];
            else if (ch == '"')
                in_string = false;
            continue;
        }
        switch (ch) {
            case '"':
                in_string = true;
                out += ch;
                break;
            case '{':
            case '[':
                out += ch;
                // An empty object or array stays on one line. {"a":{},"b":[1]} becomes "a": {} on
                // the first indented line, then "b": [ with 1 on its own line four spaces in, then
                // ] and } each on their own lines.
                if (i + 1 < text.size() && (text[i + 1] == '}' || text[i + 1] == ']')) {
                    out += text[++i];
                } else {
                    ++depth;
                    newline();
                }
                break;
            case '}':
            case ']':
                --depth;
                newline();
                out += ch;
                break;
            case ',':
                out += ch;
                newline();
                break;
            case ':': out += ": "; break;
            default: out += ch;
        }
    }
    return out;
}

}  // namespace tarnwick::test::docs
