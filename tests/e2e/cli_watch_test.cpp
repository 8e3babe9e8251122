// `tarnwick watch`: automatic checkpoints after a quiet period, one printed line each,
// nothing for changes that no snapshot holds, answers through its socket equal to a
// one-shot engine's, and a clean stop on SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/cli_support.hpp"
#include "support/daemon_support.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

TEST(CliWatch, TakesCheckpointsByItselfAndStopsCleanly) {
    TempDir dir;
    const fs::path root = dir / "project";
    write_file(root / "src/a.txt", "alpha");
    write_file(root / "node_modules/pkg/index.js", "module");
    DaemonProcess watch(root, {cli_path(), "-C", root.string(), "watch", "--quiet", "0.1", "--max-wait", "30"}, {});
    ASSERT_TRUE(watch.wait_ready());

    write_file(root / "src/a.txt", "alpha, edited");
    write_file(root / "src/new.txt", "new");
    auto line = watch.read_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->ends_with("  auto: 2 files changed: src/a.txt, src/new.txt")) << *line;

    // Changes no snapshot holds take no checkpoint: the next line names only the file.
    write_file(root / "node_modules/pkg/index.js", "changed");
    write_file(root / ".git/HEAD", "ref");
    write_file(root / "src/state.json", "an excluded name");
    write_file(root / "docs/b.md", "beta");
    line = watch.read_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(line->ends_with("  auto: 1 file changed: docs/b.md")) << *line;

    auto listed = listed_checkpoints(root);
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0]["trigger"], "auto");

    // The watching daemon answers as a one-shot engine does on the same tree.
    fs::remove(root / "src/new.txt");
    write_file(root / "src/a.txt", "alpha, edited again");
    const std::string preview = R"({"command":"checkpoint_restore_preview","root":)" + json_quote(root.string()) +
                                R"(,"checkpoint_id":)" + json_quote(listed[1]["checkpoint_id"].get<std::string>()) +
                                "}";
    DaemonClient client(root);
    const auto through_daemon = client.request(R"({"request_id":"p","payload":)" + preview + "}");
    const auto one_shot = nlohmann::json::parse(run_engine(preview).out);
    EXPECT_EQ(through_daemon["payload"], one_shot);
    client.close();

    watch.signal(SIGTERM);
    const auto exit = watch.wait_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0) << exit->err;
    EXPECT_FALSE(fs::exists(daemon_socket_path(root)));
}

}  // namespace
}  // namespace tarnwick::test
