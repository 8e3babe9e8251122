// The listing answered by the engine executable while it reads the catalogue: one-shot
// and daemon answers carry the bytes of the answer built whole; a one-shot answer cut off
// part-way says so through its exit status; a daemon client that stops reading a long
// listing loses its connection after a bounded wait, and everyone else is served meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "ipc/handler.hpp"
#include "support/daemon_support.hpp"
#include "support/listing_history.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string list_request(const fs::path& root) {
    return R"({"command":"checkpoint_list","root":)" + json_quote(root.string()) + "}";
}

std::string whole(const fs::path& root) {
    auto encoded = ipc::encode_response(ipc::handle(ipc::CheckpointList{root.string()}));
    EXPECT_TRUE(encoded) << encoded.error();
    return encoded.value_or("");
}

TEST(StreamedListingE2E, OneShotAndDaemonWriteTheBytesOfTheAnswerBuiltWhole) {
    TempDir dir;
    seed_listing_history(dir.path(), 60, 300);
    const std::string expected = whole(dir.path());
    ASSERT_GT(expected.size(), 3 * 256 * 1024u);

    const EngineRun run = run_engine(list_request(dir.path()));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out == expected + "\n");

    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.wait_ready());
    DaemonClient client(dir.path());
    client.send(envelope("l", list_request(dir.path())) + "\n");
    const auto line = client.read_line(30s);
    ASSERT_TRUE(line);
    EXPECT_TRUE(*line == R"({"request_id":"l","status":"ok","result":"handled","payload":)" + expected + "}");
}

TEST(StreamedListingE2E, AOneShotAnswerCutOffPartWayExitsWithStatusOne) {
    TempDir dir;
    seed_listing_history(dir.path(), 60, 300);
    // The oldest checkpoint is listed last, long after the first bytes went out.
    catalogue_sql(dir.path(), "UPDATE checkpoint_files SET size = 0.5 WHERE checkpoint_id = 'C0000'");
    const EngineRun run = run_engine(list_request(dir.path()));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "checkpoint listing cut off after part of it was written: Invalid column type Real at index: 1, "
              "name: size\n");
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
    EXPECT_FALSE(nlohmann::json::accept(run.out));
}

TEST(StreamedListingE2E, ADaemonClientThatStopsReadingIsClosedAndOthersAreServed) {
    TempDir dir;
    seed_listing_history(dir.path(), 100, 500);
    const std::string expected =
        R"({"request_id":"l","status":"ok","result":"handled","payload":)" + whole(dir.path()) + "}\n";
    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.wait_ready());

    DaemonClient stalled(dir.path());
    stalled.send(envelope("l", list_request(dir.path())) + "\n");
    DaemonClient other(dir.path());
    const auto asked = Clock::now();
    other.send(envelope("v", R"({"command":"engine_version"})") + "\n");
    const auto answer = other.read_line(60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(nlohmann::json::parse(*answer)["result"], "engine_version");
    EXPECT_LT(Clock::now() - asked, 40s);
    // Answered while the stalled client was still waiting, not once it was given up on.
    EXPECT_FALSE(stalled.hung_up(0ms));

    // The stalled client, still reading nothing, loses its connection; what reached it is
    // the start of its line, then the end of the stream.
    ASSERT_TRUE(stalled.hung_up(60s)) << "the connection was never closed";
    const std::string received = stalled.read_all();
    EXPECT_LT(received.size(), expected.size());
    EXPECT_TRUE(expected.compare(0, received.size(), received) == 0);

    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(DaemonClient(dir.path()).request(envelope("w", R"({"command":"engine_version"})"))["request_id"], "w");
}

}  // namespace
}  // namespace tarnwick::test
