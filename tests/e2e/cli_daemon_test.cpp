// `tarnwick daemon start|stop|status`: the daemon for the project runs in the background
// after the command has returned, one per root, and stops on request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/cli_support.hpp"
#include "support/daemon_support.hpp"

namespace tarnwick::test {
namespace {

EngineRun daemon(const std::string& action, const TempDir& dir, bool json = false) {
    std::vector<std::string> args;
    if (json) args.push_back("--json");
    args.insert(args.end(), {"daemon", action});
    // A daemon left behind by a failing test stops on its own soon.
    return run_executable(cli_path(), "", args, {{"TARNWICK_ENGINE_IDLE_TIMEOUT_SECONDS", "20"}}, dir.path());
}

TEST(CliDaemon, StartsInTheBackgroundAnswersAndStops) {
    TempDir dir;
    const auto before = daemon("status", dir);
    EXPECT_EQ(before.exit_code, 1);
    EXPECT_EQ(before.out, "No daemon is running for " + dir.path().string() + ".\n");

    const auto started = daemon("start", dir);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    EXPECT_NE(started.out.find("it stops after 20 seconds without a client"), std::string::npos) << started.out;
    EXPECT_TRUE(std::filesystem::exists(daemon_socket_path(dir.path())));

    // The daemon serves requests for this root.
    DaemonClient client(dir.path());
    const auto listed = client.request(
        envelope("r1", R"({"command":"checkpoint_list","root":)" + json_quote(dir.path().string()) + "}"));
    EXPECT_EQ(listed["payload"]["result"], "listed") << listed;
    client.close();

    const auto second = daemon("start", dir);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err.rfind("error: daemon already running for this root: ", 0), 0u) << second.err;

    const auto status = daemon("status", dir, true);
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(nlohmann::json::parse(status.out)["payload"]["message"], "2.2.17");

    const auto stopped = daemon("stop", dir);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(std::filesystem::exists(daemon_socket_path(dir.path())));
    EXPECT_FALSE(std::filesystem::exists(daemon_pid_path(dir.path())));
    EXPECT_EQ(daemon("status", dir).exit_code, 1);
    EXPECT_EQ(daemon("stop", dir).exit_code, 0);
}

}  // namespace
}  // namespace tarnwick::test
