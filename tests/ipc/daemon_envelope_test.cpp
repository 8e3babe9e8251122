// The daemon's answers without a socket: its own commands, the root check in front of
// the dispatcher and the exact response lines.
#include "ipc/daemon_envelope.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/handler.hpp"
#include "support/listing_history.hpp"
#include "support/test_support.hpp"

namespace tarnwick::ipc {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

DaemonEnvelope decoded(std::string_view line) {
    auto envelope = decode_daemon_envelope(line);
    EXPECT_TRUE(envelope) << envelope.error();
    return std::move(*envelope);
}

TEST(DaemonEnvelope, OwnCommandsAnswerWithoutLookingAtTheRoot) {
    const fs::path nowhere = "/no/such/root";
    EXPECT_EQ(
        serialize_response(
            handle_envelope(nowhere, decoded(R"({"request_id":"r1","payload":{"command":"engine_version"}})"))),
        R"({"request_id":"r1","status":"ok","result":"engine_version","payload":{"status":"ok",)"
        R"("result":"engine_version","checkpoint_id":null,"created_at":null,"message":"2.2.17","file_count":null,)"
        R"("total_size_bytes":null,"files":null,"checkpoints":null,"pruned_count":null,"pruned_bytes":null,)"
        R"("diff":null,"preview":null,"restored_count":null,"suggestions":null,"legacy_notice":null}})");
    EXPECT_EQ(
        serialize_response(handle_envelope(nowhere, decoded(R"({"request_id":"","payload":{"command":"shutdown"}})"))),
        R"({"request_id":"","status":"ok","result":"shutdown","payload":null})");
    const auto info = nlohmann::json::parse(serialize_response(
        handle_envelope(nowhere, decoded(R"({"request_id":"i","payload":{"command":"engine_info"}})"))));
    EXPECT_EQ(info["result"], "handled");
    EXPECT_EQ(info["payload"]["result"], "engine_info");
}

TEST(DaemonEnvelope, AnswerLineMarksShutdownAndReportsUndecodableLines) {
    const fs::path root = "/r";
    EXPECT_TRUE(answer_line(root, R"({"request_id":"s","payload":{"command":"shutdown"}})").shutdown);
    // A shutdown that does not decode is only an error line.
    const auto bad = answer_line(root, R"({"request_id":"s","payload":{"command":"shutdown"}} ,)");
    EXPECT_FALSE(bad.shutdown);
    EXPECT_EQ(
        bad.text,
        R"({"request_id":"","status":"error","code":"INVALID_DAEMON_JSON","message":"trailing characters at line 1 column 53"})");
}

TEST(DaemonEnvelope, ErrorLinesEscapeTheirTexts) {
    const DaemonResponseEnvelope error{"id\"\n\x01", DaemonError{"DAEMON_ROOT_MISMATCH", "a\\b"}};
    EXPECT_EQ(serialize_response(error),
              R"({"request_id":"id\"\n\u0001","status":"error","code":"DAEMON_ROOT_MISMATCH","message":"a\\b"})");
}

TEST(DaemonEnvelope, RootCheckComparesResolvedDirectories) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "Proj" / "sub");
    fs::create_directory_symlink(root / "Proj", root / "alias");
    const std::string proj = (root / "Proj").string();

    for (const std::string& same : {proj, proj + "/", proj + "//", proj + "/.", proj + "/./", (root / "alias").string(),
                                    (root / "Proj/sub/..").string(), (root / "alias/sub/../").string()}) {
        EXPECT_TRUE(validate_request_root(root / "Proj", same)) << same;
    }
    struct Mismatch {
        std::string request, shown;
    };
    const Mismatch mismatches[] = {
        {(root / "proj").string(), (root / "proj").string()},  // case matters
        {(root / "Proj/sub").string(), (root / "Proj/sub").string()},
        {root.string(), root.string()},
        {"", ""},
        // Paths that do not resolve are compared as written, without folding `..` away.
        {(root / "Proj/missing/..").string(), (root / "Proj/missing/..").string()},
        {proj + std::string("\0x", 2), proj + std::string("\0x", 2)},
    };
    for (const auto& m : mismatches) {
        auto r = validate_request_root(root / "Proj", m.request);
        ASSERT_FALSE(r) << m.request;
        EXPECT_EQ(r.error(), "daemon root mismatch: daemon_root=" + proj + ", request_root=" + m.shown);
    }
    // A daemon root that no longer resolves is still compared by its spelling.
    EXPECT_TRUE(validate_request_root("/gone//away/", "/gone/./away"));
}

TEST(DaemonEnvelope, MismatchedRootNeverReachesTheDispatcher) {
    TempDir dir;
    const auto r = nlohmann::json::parse(serialize_response(handle_envelope(
        fs::canonical(dir.path()),
        decoded(R"({"request_id":"q","payload":{"command":"checkpoint_restore","root":"/","checkpoint_id":"x"}})"))));
    EXPECT_EQ(r["request_id"], "q");
    EXPECT_EQ(r["code"], "DAEMON_ROOT_MISMATCH");
    EXPECT_EQ(r["message"],
              "daemon root mismatch: daemon_root=" + fs::canonical(dir.path()).string() + ", request_root=/");
}

TEST(DaemonEnvelope, TheListingLineIsWrittenInPiecesWithTheSameBytes) {
    TempDir dir;
    test::seed_listing_history(dir.path(), 25, 400);
    const fs::path root = fs::canonical(dir.path());
    const std::string line = R"({"request_id":"l","payload":{"command":"checkpoint_list","root":)" +
                             test::json_quote(dir.path().string() + "/") + "}}";
    const std::string expected = serialize_response(handle_envelope(root, decoded(line))) + "\n";

    struct Pieces final : ResponseSink {
        Status write(std::string_view bytes) override {
            ++count;
            text.append(bytes);
            return {};
        }
        int count = 0;
        std::string text;
    } sink;
    const WrittenLine written = write_answer_line(root, line, sink);
    ASSERT_TRUE(written.written) << written.written.error();
    EXPECT_TRUE(written.streamed);
    EXPECT_FALSE(written.shutdown);
    EXPECT_GT(sink.count, 3);
    EXPECT_EQ(sink.text, expected);

    // Another root is refused in one piece, before anything is read.
    Pieces refused;
    const std::string other = R"({"request_id":"m","payload":{"command":"checkpoint_list","root":"/"}})";
    const WrittenLine mismatch = write_answer_line(root, other, refused);
    ASSERT_TRUE(mismatch.written);
    EXPECT_FALSE(mismatch.streamed);
    EXPECT_EQ(refused.count, 1);
    EXPECT_EQ(nlohmann::json::parse(refused.text)["code"], "DAEMON_ROOT_MISMATCH");
}

}  // namespace
}  // namespace tarnwick::ipc
