// Requests whose root or paths are hostile, through the engine executable: every command
// that takes a root or a path, with NUL bytes, empty, relative and very long paths, roots
// that are files or links, and `..` components. Each must get a clear answer and change
// nothing but what its root names: a path cut short at a NUL once named the catalogue,
// and a prune then deleted it with the whole history.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Every entry below `top`, links not followed: its kind and, for files, a digest of the
// content. Anything created, removed or rewritten anywhere shows up as a difference, except
// the engine's own bookkeeping beside the catalogue, which any command may write: the stat
// cache (refreshed by every snapshot) and the record of the catalogue's clean state.
std::map<std::string, std::string> state(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const auto& path = it->path();
        const std::string key = fs::relative(path, top).string();
        if (key.ends_with(".tarnwick/stat_cache") || key.ends_with(".tarnwick/rust_objects/catalogue.clean")) continue;
        if (it->is_symlink()) {
            out[key] = "link:" + fs::read_symlink(path).string();
        } else if (it->is_directory()) {
            out[key] = "dir";
        } else if (it->is_regular_file()) {
            out[key] = base::blake3_hex(read_file(path));
        } else {
            out[key] = "other";
        }
    }
    return out;
}

// A sandbox with one project V holding three checkpoints, a file beside it and a link to it.
struct Sandbox {
    TempDir top;
    fs::path v = top / "V";
    std::vector<std::string> ids;  // oldest first

    Sandbox() {
        write_file(v / "src/deep/b.py", "import os\n");
        write_file(v / "sub/c.txt", "c");
        write_file(top / "outside.txt", "outside");
        fs::create_directory_symlink(v, top / "link");
        for (int i = 1; i <= 3; ++i) {
            write_file(v / "a.txt", "version " + std::to_string(i));
            const json r = json::parse(
                run_engine(R"({"command":"checkpoint_create","root":)" + json_quote(v.string()) + R"(,"message":"m"})")
                    .out);
            EXPECT_EQ(r["result"], "created") << r.dump();
            ids.push_back(r["checkpoint_id"]);
        }
    }

    std::vector<std::string> listed(const std::string& root_json = "") {
        const json r = json::parse(run_engine(R"({"command":"checkpoint_list","root":)" +
                                              (root_json.empty() ? json_quote(v.string()) : root_json) + "}")
                                       .out);
        std::vector<std::string> out;
        for (const auto& c : r["checkpoints"]) out.push_back(c["checkpoint_id"]);
        return out;
    }
};

// Every command that takes a root, with its other fields filled in so that, acting on V,
// it would change or remove as much as it can.
struct Command {
    const char* name;
    std::function<std::string(const Sandbox&)> fields;
};

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"checkpoint_create", [](const Sandbox&) { return R"("message":"m")"s; }},
        {"checkpoint_list", [](const Sandbox&) { return ""s; }},
        {"checkpoint_restore", [](const Sandbox& s) { return R"("checkpoint_id":")" + s.ids[0] + "\""; }},
        {"checkpoint_diff",
         [](const Sandbox& s) {
             return R"("from_checkpoint_id":")" + s.ids[0] + R"(","to_checkpoint_id":")" + s.ids[2] + "\"";
         }},
        {"checkpoint_restore_preview", [](const Sandbox& s) { return R"("checkpoint_id":")" + s.ids[0] + "\""; }},
        {"checkpoint_restore_files_preview",
         [](const Sandbox& s) { return R"("checkpoint_id":")" + s.ids[0] + R"(","relative_paths":["a.txt"])"; }},
        {"checkpoint_restore_files_safe",
         [](const Sandbox& s) { return R"("checkpoint_id":")" + s.ids[0] + R"(","relative_paths":["a.txt"])"; }},
        {"checkpoint_restore_suggestions", [](const Sandbox& s) { return R"("checkpoint_id":")" + s.ids[0] + "\""; }},
        {"checkpoint_prune", [](const Sandbox&) { return R"("keep_latest":0)"s; }},
        {"retention_apply", [](const Sandbox&) { return ""s; }},
        {"backup_db_viewer_inspect", [](const Sandbox&) { return ""s; }},
        {"backup_db_maintenance", [](const Sandbox&) { return R"("apply":true)"s; }},
        {"backup_graph_summary", [](const Sandbox&) { return ""s; }},
        {"project_scan", [](const Sandbox&) { return ""s; }},
        {"ai_enhancement_status", [](const Sandbox&) { return ""s; }},
        {"auto_backup_status", [](const Sandbox&) { return ""s; }},
        {"anchor_list_meta", [](const Sandbox&) { return ""s; }},
        {"ai_enhancement_set", [](const Sandbox&) { return R"("enabled":true)"s; }},
        {"auto_backup_set", [](const Sandbox&) { return R"("enabled":true)"s; }},
        {"anchor_set_intent", [](const Sandbox&) { return R"("anchor_name":"a","intent":"i")"s; }},
        {"memory_summary_read", [](const Sandbox&) { return ""s; }},
    };
    return all;
}

std::string request(const Command& command, const Sandbox& s, const std::string& root) {
    const std::string fields = command.fields(s);
    return R"({"command":")" + std::string(command.name) + R"(","root":)" + json_quote(root) +
           (fields.empty() ? "" : "," + fields) + "}";
}

// One answer line of JSON, in time, with exit status 0.
json answer(const std::string& input, const EngineOptions& options = {}) {
    EngineOptions limited = options;
    limited.limit = 20s;
    const EngineRun run = run_engine(input, {}, limited);
    EXPECT_FALSE(run.timed_out) << input;
    EXPECT_EQ(run.exit_code, 0) << input;
    EXPECT_EQ(run.err, "") << input;
    EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n' && run.out.find('\n') == run.out.size() - 1) << run.out;
    return json::parse(run.out, nullptr, false);
}

TEST(HostileRequests, APruneWithARootCutShortAtANulLeavesTheCatalogueAlone) {
    Sandbox s;
    const auto before = state(s.top.path());
    const std::string root = (s.v / ".tarnwick/tarnwick.db").string() + "\0"s;
    const json r = answer(R"({"command":"checkpoint_prune","root":)" + json_quote(root) + R"(,"keep_latest":2})");
    EXPECT_EQ(r["status"], "error") << r.dump();
    EXPECT_EQ(r["code"], "INVALID_JSON");
    EXPECT_EQ(state(s.top.path()), before);
    EXPECT_EQ(s.listed().size(), 3u);
}

TEST(HostileRequests, AScanWithARootCutShortAtANulAnswersAtOnce) {
    Sandbox s;
    const json r = answer(R"({"command":"project_scan","root":)" + json_quote(s.v.string() + "\0/zzz"s) + "}");
    EXPECT_EQ(r["code"], "INVALID_JSON") << r.dump();
}

// Refused where the request is read: nothing at all is touched, for any command.
TEST(HostileRequests, RootsWithANulByteOrEmptyAreRefusedAndNothingChanges) {
    Sandbox s;
    const auto before = state(s.top.path());
    const std::string roots[] = {
        s.v.string() + "\0"s,
        (s.v / ".tarnwick/tarnwick.db").string() + "\0"s,
        s.v.string() + "\0/zzz"s,
        (s.v / "sub").string() + "\0/../.."s,
        "\0"s,
        "",
    };
    for (const auto& root : roots) {
        for (const auto& command : commands()) {
            SCOPED_TRACE(std::string(command.name) + " root of " + std::to_string(root.size()) + " bytes");
            const json r = answer(request(command, s, root));
            EXPECT_EQ(r["code"], "INVALID_JSON") << r.dump();
            EXPECT_NE(r["message"].get<std::string>().find("expected a non-empty path without NUL bytes"),
                      std::string::npos)
                << r.dump();
        }
    }
    EXPECT_EQ(state(s.top.path()), before);
}

// Roots that name no project directory: a file (the catalogue among them), a name longer
// than a file name may be, a path longer than a path may be. Whatever each command
// answers, nothing anywhere is written, and V keeps its history.
TEST(HostileRequests, RootsThatAreFilesOrTooLongChangeNothing) {
    Sandbox s;
    const auto before = state(s.top.path());
    std::string deep = s.v.string();
    while (deep.size() < 5000) deep += "/sub";
    const std::string roots[] = {
        (s.v / "a.txt").string(),
        (s.v / ".tarnwick/tarnwick.db").string(),
        (s.top / "outside.txt").string(),
        (s.v / std::string(300, 'x')).string(),
        deep,
    };
    for (const auto& root : roots) {
        for (const auto& command : commands()) {
            SCOPED_TRACE(std::string(command.name) + " " + root.substr(0, 120));
            const json r = answer(request(command, s, root));
            ASSERT_TRUE(r.is_object()) << command.name;
            if (r["status"] == "error") EXPECT_FALSE(r["message"].get<std::string>().empty());
        }
    }
    EXPECT_EQ(state(s.top.path()), before);
    EXPECT_EQ(s.listed(), (std::vector<std::string>{s.ids[2], s.ids[1], s.ids[0]}));
}

// A root reached through a link, through `..`, with doubled separators or relative to the
// working directory names V: commands act on V exactly as on its plain path, and nothing
// outside V changes.
TEST(HostileRequests, OtherSpellingsOfTheRootActOnThatDirectoryOnly) {
    Sandbox s;
    const std::vector<std::string> newest_first{s.ids[2], s.ids[1], s.ids[0]};
    struct Spelling {
        std::string root;
        fs::path cwd;
        bool restores = true;  // a restore refuses to write through a link, the root included
    };
    const Spelling spellings[] = {
        {(s.top / "link").string(), {}, false},
        {(s.v / "sub/..").string(), {}},
        {s.v.string() + "//./", {}},
        {"V", s.top.path()},
        {"../../V", s.v / "sub"},
    };
    auto outside = [&] {
        auto all = state(s.top.path());
        std::erase_if(all, [](const auto& entry) { return entry.first == "V" || entry.first.starts_with("V/"); });
        return all;
    };
    const auto before = outside();
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling.root);
        const EngineOptions in{.cwd = spelling.cwd};
        const json listed = answer(request(commands()[1], s, spelling.root), in);
        std::vector<std::string> ids;
        for (const auto& c : listed["checkpoints"]) ids.push_back(c["checkpoint_id"]);
        EXPECT_EQ(ids, newest_first) << listed.dump();

        // The full restore of the oldest checkpoint, then back to the newest, through it.
        write_file(s.v / "a.txt", "edited");
        write_file(s.v / "new.txt", "new");
        const json restored = answer(request(commands()[2], s, spelling.root), in);
        if (!spelling.restores) {
            EXPECT_EQ(restored["message"], "restore path contains symlink") << restored.dump();
            EXPECT_EQ(read_file(s.v / "a.txt"), "edited");
            EXPECT_EQ(outside(), before);
            continue;
        }
        EXPECT_EQ(restored["result"], "restored") << restored.dump();
        EXPECT_EQ(read_file(s.v / "a.txt"), "version 1");
        EXPECT_FALSE(fs::exists(s.v / "new.txt"));
        const json back = answer(R"({"command":"checkpoint_restore","root":)" + json_quote(spelling.root) +
                                     R"(,"checkpoint_id":")" + s.ids[2] + "\"}",
                                 in);
        EXPECT_EQ(back["result"], "restored") << back.dump();
        EXPECT_EQ(read_file(s.v / "a.txt"), "version 3");
        EXPECT_EQ(outside(), before);
    }
}

// A project whose `.tarnwick` is a link to another project's metadata folder: no command
// writes through it (no catalogue, object, backup, setting, anchor or audit line lands in
// the folder it names), and every command that would write says why.
TEST(HostileRequests, AMetadataFolderThatIsALinkIsNeverWrittenThrough) {
    Sandbox s;
    const fs::path w = s.top / "W";
    write_file(w / "a.txt", "w's own file");
    fs::create_directory_symlink(s.v / ".tarnwick", w / ".tarnwick");
    const auto before = state(s.top.path());
    const std::set<std::string> writers = {"checkpoint_create",  "checkpoint_restore", "checkpoint_restore_files_safe",
                                           "checkpoint_prune",   "retention_apply",    "backup_db_maintenance",
                                           "ai_enhancement_set", "auto_backup_set",    "anchor_set_intent",
                                           "memory_summary_read"};
    for (const auto& command : commands()) {
        SCOPED_TRACE(command.name);
        const json r = answer(request(command, s, w.string()));
        ASSERT_TRUE(r.is_object());
        if (writers.contains(command.name)) {
            EXPECT_EQ(r["status"], "error") << r.dump();
            EXPECT_NE(r.value("message", "").find("symbolic link"), std::string::npos) << r.dump();
        }
    }
    EXPECT_EQ(state(s.top.path()), before);
    EXPECT_EQ(s.listed().size(), 3u);
}

// Selected paths reach the system joined to the root: a NUL is refused where the request
// is read, and `..`, absolute or overlong paths never leave the root.
TEST(HostileRequests, SelectedPathsNeverLeaveTheRoot) {
    Sandbox s;
    write_file(s.v / "a.txt", "current");
    const auto before = state(s.top.path());
    struct Case {
        std::string path;
        std::string code;  // of the safe restore; the preview answers under its own
    };
    const Case cases[] = {
        {"a.txt\0/../../outside.txt"s, "INVALID_JSON"},
        {"\0"s, "INVALID_JSON"},
        {"../outside.txt", "CHECKPOINT_RESTORE_FILES_FAILED"},
        {"sub/../../outside.txt", "CHECKPOINT_RESTORE_FILES_FAILED"},
        {(s.top / "outside.txt").string(), "CHECKPOINT_RESTORE_FILES_FAILED"},
        {std::string(5000, 'a'), "CHECKPOINT_RESTORE_FILES_FAILED"},
        {"sub/" + std::string(300, 'c'), "CHECKPOINT_RESTORE_FILES_FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 60));
        for (const char* command : {"checkpoint_restore_files_safe", "checkpoint_restore_files_preview"}) {
            const json r =
                answer(R"({"command":")" + std::string(command) + R"(","root":)" + json_quote(s.v.string()) +
                       R"(,"checkpoint_id":")" + s.ids[0] + R"(","relative_paths":[)" + json_quote(c.path) + "]}");
            EXPECT_EQ(r["status"], "error") << r.dump();
            if (c.code == "INVALID_JSON") EXPECT_EQ(r["code"], "INVALID_JSON") << r.dump();
        }
        const json safe =
            answer(R"({"command":"checkpoint_restore_files_safe","root":)" + json_quote(s.v.string()) +
                   R"(,"checkpoint_id":")" + s.ids[0] + R"(","relative_paths":[)" + json_quote(c.path) + "]}");
        EXPECT_EQ(safe["code"], c.code) << safe.dump();
    }
    EXPECT_EQ(state(s.top.path()), before);
}

}  // namespace
}  // namespace tarnwick::test
