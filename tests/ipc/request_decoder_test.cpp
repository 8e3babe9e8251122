/*
 * Checks the exact text of every refusal from decode_request and decode_daemon_envelope, and the
 * values they yield when the text is accepted. Most tests run a table of DiagCase rows through
 * diag, which turns success and failure into one string so both can be compared against one
 * expected message. Each expected message pairs a reader or shape diagnostic with a line and
 * column. Malformed JSON is reported where reading stopped, while a well-formed value of the wrong
 * shape is reported where that value ended. Successful decodes are inspected by pulling the
 * expected alternative out of the returned variant with std::get.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "ipc/daemon_protocol.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {
namespace {

// Returns the literal "<decoded>" when decoding succeeds, so a table row can expect success as
// well as a message; otherwise it returns the error text, which already carries its position.
std::string diag(const std::string& text) {
    auto r = decode_request(text);
    return r ? std::string("<decoded>") : r.error();
}

// One table row: the request text handed to the decoder and the exact string diag must return for
// it.
struct DiagCase {
    const char* input;
    const char* message;
};

TEST(RequestDecoder, MalformedJsonGetsTheReadersDiagnosticAndPosition) {
    const DiagCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n  ", "EOF while parsing a value at line 2 column 2"},
        {"x", "expected value at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nux", "expected ident at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a", "EOF while parsing a string at line 1 column 3"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"{\"command\":\"engine_info\"} {}", "trailing characters at line 1 column 27"},
        {"{\"command\":\"engine_info\"}{\"command\":\"engine_info\"}", "trailing characters at line 1 column 26"},
    };
    // Streaming the input into the failure message names the row that failed, since all rows share
    // one assertion.
    for (const auto& c : cases) EXPECT_EQ(diag(c.input), c.message) << c.input;
}

// Every text here is valid JSON, so the column is where the value or the offending member ended:
// "{}" is reported at column 2 and "5" at column 1. Numbers are named by how the reader took them.
// -0, 1e2 and 18446744073709551616 (one above the u64 maximum) all arrive as floating point and
// are refused as such, while -1 stays an integer and is refused as outside u64.
TEST(RequestDecoder, RequestShapeFaultsArePositionedAfterTheValue) {
    // Command names are matched exactly, so "Engine_Info" is unknown and the message lists every
    // command this decoder accepts. Whitespace after the value, such as the two newlines in the
    // one succeeding row, is no trailing-characters fault.
    const DiagCase cases[] = {
        {"{}", "missing field `command` at line 1 column 2"},
        {"[]", "missing field `command` at line 1 column 2"},
        {"{\"root\":\"/p\"}", "missing field `command` at line 1 column 13"},
        {"5", "invalid type: integer `5`, expected internally tagged enum EngineRequest at line 1 column 1"},
        {"null", "invalid type: null, expected internally tagged enum EngineRequest at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected internally tagged enum EngineRequest at line 1 column 3"},
        {"{\"command\":5}", "invalid type: integer `5`, expected variant identifier at line 1 column 13"},
        {"{\"command\":\"Engine_Info\"}",
         "unknown variant `Engine_Info`, expected one of `engine_info`, `checkpoint_create`, `checkpoint_list`, "
         "`checkpoint_restore`, `checkpoint_diff`, `checkpoint_restore_preview`, `checkpoint_restore_files_preview`, "
         "`checkpoint_restore_files_safe`, `checkpoint_restore_suggestions`, `checkpoint_prune`, `retention_apply`, "
         "`backup_db_viewer_inspect`, `backup_db_maintenance`, `backup_graph_summary`, `project_scan`, "
         "`secret_scan_diff`, `ai_enhancement_status`, `auto_backup_status`, `anchor_list_meta`, "
         "`ai_enhancement_set`, `auto_backup_set`, `anchor_set_intent`, `memory_summary_read`, "
         "`meaningful_overlap` at line 1 column 25"},
        {"{\"command\":\"engine_info\",\"command\":\"engine_info\"}", "duplicate field `command` at line 1 column 49"},
        {"{\"command\":\"checkpoint_list\"}", "missing field `root` at line 1 column 29"},
        {"{\"command\":\"checkpoint_list\",\"root\":\"/a\",\"root\":\"/a\"}",
         "duplicate field `root` at line 1 column 53"},
        {"{\"command\":\"checkpoint_list\",\"root\":null}",
         "invalid type: null, expected a string at line 1 column 41"},
        {"{\"command\":\"checkpoint_prune\",\"root\":\"/r\",\"keep_latest\":-1}",
         "invalid value: integer `-1`, expected u64 at line 1 column 59"},
        {"{\"command\":\"checkpoint_prune\",\"root\":\"/r\",\"keep_latest\":1.5}",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 60"},
        {"{\"command\":\"checkpoint_prune\",\"root\":\"/r\",\"keep_latest\":1e2}",
         "invalid type: floating point `100.0`, expected u64 at line 1 column 60"},
        {"{\"command\":\"checkpoint_prune\",\"root\":\"/r\",\"keep_latest\":-0}",
         "invalid type: floating point `-0.0`, expected u64 at line 1 column 59"},
        {"{\"command\":\"checkpoint_prune\",\"root\":\"/r\",\"keep_latest\":\"3\"}",
         "invalid type: string \"3\", expected u64 at line 1 column 60"},
        {"{\"command\":\"checkpoint_prune\",\"root\":\"/r\",\"keep_latest\":18446744073709551616}",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 77"},
        {"{\"command\":\"backup_db_maintenance\",\"root\":\"/r\",\"apply\":1}",
         "invalid type: integer `1`, expected a boolean at line 1 column 57"},
        {"{\"command\":\"meaningful_overlap\",\"request_tokens\":[\"a\",2],\"candidate_tokens\":[]}",
         "invalid type: integer `2`, expected a string at line 1 column 79"},
        {"{\"command\":\"meaningful_overlap\",\"request_tokens\":{},\"candidate_tokens\":[]}",
         "invalid type: map, expected a sequence at line 1 column 74"},
        {"{\"command\":\"memory_summary_read\",\"root\":\"/r\",\"tool\":null}",
         "invalid type: null, expected a string at line 1 column 57"},
        {"{\"command\":\"checkpoint_diff\",\"root\":\"/r\",\"to_checkpoint_id\":\"b\"}",
         "missing field `from_checkpoint_id` at line 1 column 64"},
        {"{\"command\":\"secret_scan_diff\",\"diff_text\":\"a\\\"\\\\\\u0001\"}",
         "missing field `path_hint` at line 1 column 56"},
        {"{\"command\":\"checkpoint_list\",\"root\":\"x\\\"\\u0001\"}\n\n", "<decoded>"},
        {"{\"command\":\"checkpoint_list\",\"root\":[\"x\\\"\\u0001\"]}",
         "invalid type: sequence, expected a string at line 1 column 50"},
        {"{\"command\":\"secret_scan_diff\",\"diff_text\":\"a\",\"path_hint\":\"\\\"\\\\\\n\\u0001\",\"x\":1,"
         "\"diff_text\":\"b\"}",
         "duplicate field `diff_text` at line 1 column 95"},
        {"{\"command\":\"checkpoint_prune\",\"root\":\"/r\",\"keep_latest\":\"a\\\"\\\\\\n\\u0001\"}",
         "invalid type: string \"a\\\"\\\\\\n\\u{1}\", expected u64 at line 1 column 72"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag(c.input), c.message) << c.input;
}

// Paths reach the system as C strings: one with a NUL in it would be acted on cut short,
// and an empty root would name the engine's own working directory.
TEST(RequestDecoder, PathsWithANulByteAndEmptyRootsAreRefused) {
    // A root must be non-empty and free of NUL in both the object and the array form. Entries of
    // relative_paths only need to be free of NUL, so their message leaves out "non-empty".
    const DiagCase cases[] = {
        {"{\"command\":\"checkpoint_prune\",\"root\":\"/v/.tarnwick/tarnwick.db\\u0000\",\"keep_latest\":2}",
         "invalid value: string \"/v/.tarnwick/tarnwick.db\\0\", expected a non-empty path without NUL bytes at "
         "line 1 column 86"},
        {"{\"command\":\"project_scan\",\"root\":\"/v\\u0000/zzz\"}",
         "invalid value: string \"/v\\0/zzz\", expected a non-empty path without NUL bytes at line 1 column 48"},
        {"{\"command\":\"checkpoint_list\",\"root\":\"\"}",
         "invalid value: string \"\", expected a non-empty path without NUL bytes at line 1 column 39"},
        {"[\"auto_backup_set\",\"\\u0000\",true]",
         "invalid value: string \"\\0\", expected a non-empty path without NUL bytes at line 1 column 33"},
        {"{\"command\":\"checkpoint_restore_files_safe\",\"root\":\"/v\",\"checkpoint_id\":\"c\","
         "\"relative_paths\":[\"a.txt\",\"a.txt\\u0000/../../x\"]}",
         "invalid value: string \"a.txt\\0/../../x\", expected a path without NUL bytes at line 1 column 124"},
        {"{\"command\":\"checkpoint_restore_files_preview\",\"root\":\"/v\",\"checkpoint_id\":\"c\","
         "\"relative_paths\":[\"\\u0000\"]}",
         "invalid value: string \"\\0\", expected a path without NUL bytes at line 1 column 106"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag(c.input), c.message) << c.input;

    // The same texts where they are no paths pass unchanged.
    auto overlap =
        decode_request(R"({"command":"meaningful_overlap","request_tokens":["a\u0000"],"candidate_tokens":[""]})");
    ASSERT_TRUE(overlap) << overlap.error();
    // The expected token is built with an explicit length of 2, because a plain "a\0" literal
    // would stop at the NUL and compare against "a".
    EXPECT_EQ(std::get<MeaningfulOverlap>(*overlap).request_tokens, TextList{std::string("a\0", 2)});
    auto selected = decode_request(
        R"({"command":"checkpoint_restore_files_safe","root":"rel","checkpoint_id":"c\u0000","relative_paths":[""]})");
    ASSERT_TRUE(selected) << selected.error();
    // The relative root "rel" is accepted and an empty entry in relative_paths passes. The
    // checkpoint_id keeps its NUL, as that id is not checked as a path.
    EXPECT_EQ(std::get<CheckpointRestoreFilesSafe>(*selected).root, "rel");

    // The daemon reads its payloads by the same rules.
    auto envelope =
        decode_daemon_envelope(R"({"request_id":"r","payload":{"command":"checkpoint_list","root":"/v\u0000"}})");
    // The column, 75, counts from the start of the envelope text, not from the nested payload.
    ASSERT_FALSE(envelope);
    EXPECT_EQ(envelope.error(),
              "invalid value: string \"/v\\0\", expected a non-empty path without NUL bytes at line 1 column 75");
}

// In the array form the first element names the command and the rest fill its fields in order. Too
// few elements are reported against the struct variant, and too many against a plain sequence
// length, both at the column where the array ends.
TEST(RequestDecoder, ArrayFormNeedsEveryFieldExceptTheTrailingTool) {
    const DiagCase cases[] = {
        {"[\"checkpoint_list\"]",
         "invalid length 0, expected struct variant EngineRequest::CheckpointList with 1 element at line 1 column 19"},
        {"[\"checkpoint_create\",\"/r\",\"m\"]",
         "invalid length 2, expected struct variant EngineRequest::CheckpointCreate with 5 elements at line 1 column "
         "30"},
        {"[\"checkpoint_list\",\"/r\",\"extra\"]",
         "invalid length 2, expected 1 element in sequence at line 1 column 32"},
        {"[\"engine_info\",1]", "invalid length 1, expected 0 elements in sequence at line 1 column 17"},
        {"[\"memory_summary_read\"]",
         "invalid length 0, expected struct variant EngineRequest::MemorySummaryRead with 1 element at line 1 column "
         "23"},
        {"[\"memory_summary_read\",\"/r\",\"t\",\"x\"]",
         "invalid length 3, expected 2 elements in sequence at line 1 column 36"},
        {"[1]", "invalid type: integer `1`, expected variant identifier at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag(c.input), c.message) << c.input;

    // checkpoint_create takes five elements in this form. A null in an optional position leaves
    // that field empty, as the checks on trigger and git_commit_sha show.
    auto create = decode_request(R"(["checkpoint_create","/r","m",null,"sha",null])");
    ASSERT_TRUE(create) << create.error();
    const auto& c = std::get<CheckpointCreate>(*create);
    EXPECT_EQ(c.root, "/r");
    EXPECT_FALSE(c.trigger);
    EXPECT_EQ(c.git_commit_sha, "sha");
    // Two elements suffice for memory_summary_read; the missing tool takes the default "twk-gui",
    // the same value the object form gets when tool is absent.
    auto memory = decode_request(R"(["memory_summary_read","/r"])");
    ASSERT_TRUE(memory) << memory.error();
    EXPECT_EQ(std::get<MemorySummaryRead>(*memory).tool, "twk-gui");
}

// The command member need not come first: fields written before it are still taken, and members
// the command does not declare, such as "verbose", are skipped.
TEST(RequestDecoder, DecodesFieldsWhereverTheCommandStandsAndIgnoresUnknownMembers) {
    auto last = decode_request(R"({"root":"/p","keep_latest":0,"verbose":true,"command":"checkpoint_prune"})");
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(std::get<CheckpointPrune>(*last).root, "/p");
    EXPECT_EQ(std::get<CheckpointPrune>(*last).keep_latest, 0u);

    // The u64 maximum, 18446744073709551615, is read as an integer and kept exactly; one more
    // turns into floating point and is refused in the shape-fault table.
    auto max = decode_request(R"({"command":"checkpoint_prune","root":"/p","keep_latest":18446744073709551615})");
    ASSERT_TRUE(max) << max.error();
    EXPECT_EQ(std::get<CheckpointPrune>(*max).keep_latest, 18446744073709551615ULL);

    // Leaving the optional create fields out and giving them as null decode alike: each stays an
    // empty optional.
    for (const char* text : {R"({"command":"checkpoint_create","root":"/p","message":""})",
                             R"({"command":"checkpoint_create","root":"/p","message":"","trigger":null,)"
                             R"("git_commit_sha":null,"git_commit_message":null})"}) {
        auto create = decode_request(text);
        ASSERT_TRUE(create) << create.error();
        const auto& c = std::get<CheckpointCreate>(*create);
        EXPECT_FALSE(c.trigger || c.git_commit_sha || c.git_commit_message);
    }

    // A root of the wrong type passes here, so it is not a field of meaningful_overlap. The
    // escaped surrogate pair is joined into the single four-byte UTF-8 sequence in the expected
    // list, and the empty token is kept.
    auto overlap = decode_request(
        "{\"command\":\"meaningful_overlap\",\"root\":5,\"request_tokens\":[\"\\ud83d\\ude00\",\"\"],"
        "\"candidate_tokens\":[]}");
    ASSERT_TRUE(overlap) << overlap.error();
    EXPECT_EQ(std::get<MeaningfulOverlap>(*overlap).request_tokens, (TextList{"\xF0\x9F\x98\x80", ""}));

    // Whitespace around the value is allowed, and an unknown member is skipped whatever nested
    // content it holds.
    auto info = decode_request(R"( {"command":"engine_info","anything":[{"deep":[1,2,{}]}]} )");
    ASSERT_TRUE(info) << info.error();
    EXPECT_TRUE(std::holds_alternative<EngineInfo>(*info));

    auto memory = decode_request(R"({"command":"memory_summary_read","root":"/r"})");
    ASSERT_TRUE(memory);
    EXPECT_EQ(std::get<MemorySummaryRead>(*memory).tool, "twk-gui");

    // An array given for an optional list fills it, while null leaves it empty.
    auto anchor = decode_request(
        R"({"command":"anchor_set_intent","root":"/r","anchor_name":"a","intent":"i","connects":["x"],"aliases":null})");
    ASSERT_TRUE(anchor) << anchor.error();
    EXPECT_EQ(std::get<AnchorSetIntent>(*anchor).connects, std::optional<TextList>(TextList{"x"}));
    EXPECT_FALSE(std::get<AnchorSetIntent>(*anchor).aliases);
}

TEST(RequestDecoder, NestingDeeperThan128IsRefused) {
    // 128 levels are within the reader's limit; the failure here comes from the request shape, at
    // column 256 after the last bracket.
    const std::string ok = std::string(128, '[') + std::string(128, ']');
    // Accepted by the reader; the first element is then no command name.
    EXPECT_EQ(diag(ok), "invalid type: sequence, expected variant identifier at line 1 column 256");
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    // One more level fails on the 129th opening bracket, at column 129, before any closing bracket
    // is reached.
    EXPECT_EQ(diag(deep), "recursion limit exceeded at line 1 column 129");
    // A long unclosed run fails at that same column, not at the end of its 100000 characters.
    EXPECT_EQ(diag(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
    std::string objects = "{\"command\":\"engine_info\",\"x\":";
    for (int i = 0; i < 200; ++i) objects += "{\"a\":";
    // The 29-character prefix opens depth 1, and each 5-character {"a": adds one level. 127 of
    // them reach depth 128 at column 29 + 635 = 664, so the next brace, at column 665, is the one
    // refused.
    EXPECT_EQ(diag(objects), "recursion limit exceeded at line 1 column " + std::to_string(29 + 127 * 5 + 1));
}

// An envelope wraps a request id and a payload. The payload accepts daemon-only commands such as
// engine_version as well as engine requests, which come back as the EngineRequest alternative.
// Members may come in any order, and an empty request_id is accepted.
TEST(DaemonEnvelopeDecoder, DecodesDaemonCommandsAndRefusesOthers) {
    auto version = decode_daemon_envelope(R"({"request_id":"r1","payload":{"command":"engine_version"}})");
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->request_id, "r1");
    EXPECT_TRUE(std::holds_alternative<EngineVersion>(version->payload));

    auto list = decode_daemon_envelope(R"({"payload":{"root":"/p","command":"checkpoint_list"},"request_id":""})");
    ASSERT_TRUE(list) << list.error();
    const auto& request = std::get<EngineRequest>(list->payload);
    EXPECT_EQ(std::get<CheckpointList>(request).root, "/p");

    // The daemon's command list leaves out meaningful_overlap and several other commands the plain
    // decoder knows, so they are unknown variants here. The envelope's array form needs exactly
    // two elements.
    const DiagCase cases[] = {
        {R"({"request_id":"r","payload":{"command":"meaningful_overlap","request_tokens":[],"candidate_tokens":[]}})",
         "unknown variant `meaningful_overlap`, expected one of `engine_info`, `engine_version`, `shutdown`, "
         "`checkpoint_create`, `checkpoint_list`, `checkpoint_restore`, `checkpoint_diff`, "
         "`checkpoint_restore_preview`, `checkpoint_restore_files_preview`, `checkpoint_restore_files_safe`, "
         "`checkpoint_restore_suggestions`, `checkpoint_prune`, `retention_apply`, `backup_db_viewer_inspect`, "
         "`backup_db_maintenance`, `backup_graph_summary`, `project_scan` at line 1 column 102"},
        {R"({"payload":{"command":"shutdown"}})", "missing field `request_id` at line 1 column 34"},
        {R"({"request_id":"r"})", "missing field `payload` at line 1 column 18"},
        {R"({"request_id":5,"payload":{"command":"shutdown"}})",
         "invalid type: integer `5`, expected a string at line 1 column 15"},
        {R"({"request_id":"a","request_id":"b"})", "duplicate field `request_id` at line 1 column 30"},
        {R"({"request_id":"r","payload":5})",
         "invalid type: integer `5`, expected internally tagged enum DaemonPayload at line 1 column 29"},
        {R"({"request_id":"r","payload":{"command":"checkpoint_list"}})", "missing field `root` at line 1 column 57"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[]", "invalid length 0, expected struct DaemonEnvelope with 2 elements at line 1 column 2"},
    };
    // The same folding as diag, written out for decode_daemon_envelope.
    for (const auto& c : cases) {
        auto r = decode_daemon_envelope(c.input);
        EXPECT_EQ(r ? std::string("<decoded>") : r.error(), c.message) << c.input;
    }
}

}  // namespace
}  // namespace tarnwick::ipc
