// The watching daemon's answers built on a snapshot of the tree (creation, the restore
// preview of the whole tree and of chosen files) after each kind of change: each is the
// answer a one-shot engine gives on a copy of the same project made just before, and the
// live tree made it from what the watcher saw, without a walk of the whole tree.
#include "ipc/daemon_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/protocol.hpp"
#include "snapshot/live_tree.hpp"
#include "support/cli_support.hpp"
#include "support/test_support.hpp"

namespace tarnwick::ipc {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Project {
    TempDir tmp;
    fs::path root = tmp / "project";
    fs::path outside = tmp / "outside";
    int copies = 0;

    Project() {
        write_file(root / "src/a.txt", "alpha");
        write_file(root / "src/lib/b.txt", "beta");
        write_file(root / "src/lib/deeper/c.txt", "gamma");
        write_file(root / "docs/d.md", "delta");
        write_file(outside / "moved/x.txt", "from outside");
        write_file(outside / "moved/inner/y.txt", "inner");
    }

    fs::path copy() {
        const fs::path to = tmp / ("copy" + std::to_string(++copies));
        const auto run = test::copy_as_another_process(root, to);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return to;
    }
};

void pwrite_at_start(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::string quoted(const fs::path& root) { return test::json_quote(root.string()); }

std::string create_request(const fs::path& root) {
    return R"({"command":"checkpoint_create","root":)" + quoted(root) + R"(,"message":"m"})";
}

std::string preview_request(const fs::path& root, const std::string& id) {
    return R"({"command":"checkpoint_restore_preview","root":)" + quoted(root) + R"(,"checkpoint_id":")" + id + "\"}";
}

std::string files_preview_request(const fs::path& root, const std::string& id) {
    return R"({"command":"checkpoint_restore_files_preview","root":)" + quoted(root) + R"(,"checkpoint_id":")" + id +
           R"(","relative_paths":["src/a.txt","src/lib/b.txt","src/lib/deeper/c.txt"]})";
}

// Without what differs between any two creations (the new id and time).
nlohmann::json comparable(nlohmann::json answer) {
    answer.erase("checkpoint_id");
    answer.erase("created_at");
    return answer;
}

nlohmann::json one_shot(const std::string& request) {
    const auto run = test::run_engine(request);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return nlohmann::json::parse(run.out);
}

nlohmann::json through(AutoCheckpoints& daemon, const std::string& request) {
    auto decoded = decode_request(request);
    EXPECT_TRUE(decoded.has_value()) << decoded.error();
    if (!decoded) return {};
    auto encoded = encode_response(daemon.answer(std::move(*decoded)));
    EXPECT_TRUE(encoded.has_value()) << encoded.error();
    daemon.settle();
    return encoded ? nlohmann::json::parse(*encoded) : nlohmann::json{};
}

using Change = std::function<void(const fs::path& root, const fs::path& outside)>;

struct Case {
    const char* name;
    Change change;
    bool whole = false;  // the watcher cannot tell, so the tree is walked whole
};

TEST(DaemonWatchTest, EveryAnswerOnTheTreeIsTheOneShotEnginesAfterEachChangeKind) {
    const Case cases[] = {
        {"create", [](auto& r, auto&) { write_file(r / "src/new.txt", "new"); }},
        {"edit in place, same size", [](auto& r, auto&) { pwrite_at_start(r / "src/a.txt", "ALPHA"); }},
        {"truncate", [](auto& r, auto&) { ASSERT_EQ(::truncate((r / "src/a.txt").c_str(), 2), 0); }},
        {"editor's save by rename",
         [](auto& r, auto&) {
             write_file(r / "src/.a.txt.swp", "alpha, edited");
             fs::rename(r / "src/.a.txt.swp", r / "src/a.txt");
         }},
        {"delete", [](auto& r, auto&) { fs::remove(r / "src/a.txt"); }},
        {"mkdir -p deep with files",
         [](auto& r, auto&) {
             fs::create_directories(r / "src/x/y/z");
             write_file(r / "src/x/y/z/f.txt", "deep");
             write_file(r / "src/x/g.txt", "less deep");
         }},
        {"rm -r a tree", [](auto& r, auto&) { fs::remove_all(r / "src/lib"); }},
        {"renamed folder", [](auto& r, auto&) { fs::rename(r / "src/lib", r / "src/lib2"); }},
        {"move in from outside", [](auto& r, auto& o) { fs::rename(o / "moved", r / "docs/moved"); }},
        {"move out", [](auto& r, auto& o) { fs::rename(r / "src/lib", o / "lib"); }},
        {"chmod +x",
         [](auto& r, auto&) { fs::permissions(r / "src/a.txt", fs::perms::owner_exec, fs::perm_options::add); }},
        {"symlink created (left out)", [](auto& r, auto&) { fs::create_symlink("a.txt", r / "src/link"); }},
        {"hard link made", [](auto& r, auto&) { fs::create_hard_link(r / "src/a.txt", r / "docs/a-link.txt"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        WatchSettings settings;
        settings.quiet = 1h;
        settings.max_wait = 1h;
        auto watching = AutoCheckpoints::start(p.root, settings);
        ASSERT_TRUE(watching.has_value()) << watching.error();
        AutoCheckpoints& daemon = **watching;
        ASSERT_EQ(through(daemon, create_request(p.root))["result"], "created");
        const std::string first_id = test::listed_checkpoints(p.root)[0]["checkpoint_id"].get<std::string>();
        auto tree = snapshot::LiveTree::serving(p.root);
        ASSERT_NE(tree, nullptr);

        c.change(p.root, p.outside);
        const fs::path copy = p.copy();
        const auto before = tree->counts();
        for (const auto& ask : {preview_request, files_preview_request}) {
            const auto got = through(daemon, ask(p.root, first_id));
            EXPECT_EQ(got["result"], "previewed") << got.dump();
            EXPECT_EQ(got, one_shot(ask(copy, first_id)));
        }
        const auto got = through(daemon, create_request(p.root));
        EXPECT_EQ(comparable(got), comparable(one_shot(create_request(copy))));
        const auto after = tree->counts();
        EXPECT_EQ(after.whole - before.whole, c.whole ? 1u : 0u);
        EXPECT_EQ(after.partial - before.partial, c.whole ? 2u : 3u);
    }
}

}  // namespace
}  // namespace tarnwick::ipc
