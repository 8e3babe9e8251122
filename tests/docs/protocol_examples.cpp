#include "docs/protocol_examples.hpp"

#include <cstdio>
#include <map>
#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/daemon_support.hpp"
#include "support/test_support.hpp"

namespace tarnwick::test::docs {
namespace {

using nlohmann::json;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Replaces the run's own values by stand-ins. Creation times and checkpoint ids are
// numbered in order of first appearance, the n-th becoming 2025-01-01T12:nn:00.000000Z
// and the id made of that time's digits, so a time and its id stay recognisably one.
class Normaliser {
public:
    explicit Normaliser(std::vector<std::string> roots) : roots_(std::move(roots)) {}

    std::string operator()(std::string text) {
        for (const auto& root : roots_) replace_all(text, root, kExampleRoot);
        static const std::regex time_or_id(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z|\b(\d{20})Z)");
        auto key_of = [](const std::smatch& m) {
            return m[1].matched
                       ? m[1].str() + m[2].str() + m[3].str() + m[4].str() + m[5].str() + m[6].str() + m[7].str()
                       : m[8].str();
        };
        // Only the engine's own creation times are numbered (an id is known by its time, which
        // the same answer carries); an id a request makes up is left as it is.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), time_or_id); it != std::sregex_iterator(); ++it) {
            if ((*it)[1].matched) numbers_.emplace(key_of(*it), numbers_.size() + 1);
        }
        std::string out;
        std::size_t last = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), time_or_id); it != std::sregex_iterator(); ++it) {
            const auto& m = *it;
            const auto known = numbers_.find(key_of(m));
            if (known == numbers_.end()) continue;
            char time[40];
            char id[32];
            std::snprintf(time, sizeof time, "2025-01-01T12:%02zu:00.000000Z", known->second);
            std::snprintf(id, sizeof id, "2025010112%02zu00000000Z", known->second);
            out.append(text, last, static_cast<std::size_t>(m.position(0)) - last);
            out += m[1].matched ? time : id;
            last = static_cast<std::size_t>(m.position(0) + m.length(0));
        }
        out.append(text, last);
        return out;
    }

private:
    std::vector<std::string> roots_;
    std::map<std::string, std::size_t> numbers_;
};

class Scenario {
public:
    Scenario() : normalise_({fs::canonical(dir_.path()).string(), dir_.path().string()}) {
        write_file(dir_ / "src/app.ts", "import { greet } from \"./greet\";\nconsole.log(greet(\"world\"));\n");
        write_file(dir_ / "src/greet.ts", "export function greet(name: string) {\n  return \"hello \" + name;\n}\n");
        write_file(dir_ / "README.md", "# demo\n");
    }

    const fs::path& root() const { return dir_.path(); }
    std::string root_json() const { return json_quote(dir_.path().string()); }

    // Sends one one-shot request (`{root}` stands for the project's path) and records it.
    json one_shot(const std::string& request_template, const std::string& case_name = {}) {
        std::string request = request_template;
        replace_all(request, "{root}", root_json());
        auto run = run_engine(request);
        if (run.exit_code != 0 || run.out.empty() || run.out.back() != '\n') {
            throw std::runtime_error("engine run failed for " + request + ": " + run.err);
        }
        run.out.pop_back();
        record(request, run.out, case_name);
        return json::parse(run.out);
    }

    void record(const std::string& request, const std::string& answer, const std::string& case_name) {
        examples_.raw_answers.push_back(answer);
        Example example{normalise_(request), normalise_(answer)};
        if (case_name.empty()) {
            const auto command = json::parse(request).at("command").get<std::string>();
            examples_.commands.emplace(command, std::move(example));
        } else {
            examples_.cases.emplace(case_name, std::move(example));
        }
    }

    Examples take() { return std::move(examples_); }

private:
    TempDir dir_;
    Normaliser normalise_;
    Examples examples_;
};

std::string id_of(const json& answer) { return answer.at("checkpoint_id").get<std::string>(); }

void daemon_examples(Scenario& s) {
    DaemonProcess daemon(s.root());
    if (!daemon.wait_ready()) throw std::runtime_error("daemon did not start");
    DaemonClient client(s.root());
    auto send = [&](const std::string& name, const std::string& line) {
        client.send(line + "\n");
        auto answer = client.read_line();
        if (!answer) throw std::runtime_error("no daemon answer to " + line);
        s.record(line, *answer, name);
    };
    send("daemon_engine_version", envelope("1", R"({"command":"engine_version"})"));
    send("daemon_handled", envelope("2", R"({"command":"checkpoint_restore_suggestions","root":)" + s.root_json() +
                                             R"(,"checkpoint_id":"20000101000000000000Z"})"));
    send("daemon_root_mismatch", envelope("3", R"({"command":"checkpoint_list","root":"/home/user/other"})"));
    send("daemon_not_a_daemon_command",
         envelope("4", R"({"command":"meaningful_overlap","request_tokens":[],"candidate_tokens":[]})"));
    send("daemon_shutdown", envelope("5", R"({"command":"shutdown"})"));
    if (!daemon.wait_exit()) throw std::runtime_error("daemon did not stop after shutdown");
}

}  // namespace

Examples run_examples() {
    Scenario s;
    s.one_shot(R"({"command":"engine_info"})");
    const auto first = id_of(
        s.one_shot(R"({"command":"checkpoint_create","root":{root},"message":"first version","trigger":"manual"})"));

    write_file(s.root() / "src/greet.ts",
               "export function greet(name: string) {\n  return \"Hello, \" + name + \"!\";\n}\n");
    write_file(s.root() / "src/config.ts", "export const port = 8080;\n");
    fs::remove(s.root() / "README.md");
    const auto second = id_of(s.one_shot(
        R"({"command":"checkpoint_create","root":{root},"message":"greet politely","trigger":"git_commit",)"
        R"("git_commit_sha":"3f2c9d1e8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e","git_commit_message":"Greet politely"})"));
    s.one_shot(R"({"command":"checkpoint_create","root":{root},"message":"nothing new"})",
               "checkpoint_create:no_changes");
    s.one_shot(R"({"command":"checkpoint_list","root":{root}})");
    s.one_shot(R"({"command":"checkpoint_diff","root":{root},"from_checkpoint_id":")" + first +
               R"(","to_checkpoint_id":")" + second + R"("})");

    // A front end's restore: show what changes, keep the present tree, then restore.
    write_file(s.root() / "src/app.ts", "import { greet } from \"./greet\";\nconsole.log(greet(\"team\"));\n");
    const std::string selection = R"(,"relative_paths":["src/greet.ts","README.md"]})";
    s.one_shot(R"({"command":"checkpoint_restore_files_preview","root":{root},"checkpoint_id":")" + first + "\"" +
               selection);
    s.one_shot(
        R"({"command":"checkpoint_create","root":{root},"message":"before restoring 2 files","trigger":"safe_restore"})",
        "restore_safe_checkpoint");
    s.one_shot(R"({"command":"checkpoint_restore_files_safe","root":{root},"checkpoint_id":")" + first + "\"" +
               selection);
    s.one_shot(R"({"command":"checkpoint_restore_preview","root":{root},"checkpoint_id":")" + second + "\"}");
    s.one_shot(R"({"command":"checkpoint_restore_suggestions","root":{root},"checkpoint_id":")" + second +
               R"(","cap":3})");
    s.one_shot(
        R"({"command":"checkpoint_create","root":{root},"message":"before full restore","trigger":"safe_restore"})",
        "restore_full_safe_checkpoint");
    s.one_shot(R"({"command":"checkpoint_restore","root":{root},"checkpoint_id":")" + second + "\"}");
    s.one_shot(R"({"command":"checkpoint_restore","root":{root},"checkpoint_id":"20000101000000000000Z"})",
               "error_operation");
    s.one_shot(R"({"command":"checkpoint_restore","root":{root}})", "error_invalid_json");
    s.one_shot(R"({"command":"backup_db_viewer_inspect","root":{root}})");
    s.one_shot(R"({"command":"backup_graph_summary","root":{root}})");
    s.one_shot(R"({"command":"checkpoint_prune","root":{root},"keep_latest":3})");
    s.one_shot(R"({"command":"retention_apply","root":{root}})");
    s.one_shot(R"({"command":"backup_db_maintenance","root":{root},"apply":false})");
    s.one_shot(R"({"command":"project_scan","root":{root}})");
    s.one_shot(
        R"({"command":"secret_scan_diff","path_hint":"src/config.ts","diff_text":)" +
        json_quote("diff --git a/src/config.ts b/src/config.ts\n--- a/src/config.ts\n+++ b/src/config.ts\n"
                   "@@ -1 +1,2 @@\n export const port = 8080;\n+export const awsKey = \"AKIAIOSFODNN7EXAMPLE\";\n") +
        "}");
    s.one_shot(R"({"command":"ai_enhancement_set","root":{root},"enabled":true})");
    s.one_shot(R"({"command":"ai_enhancement_status","root":{root}})");
    s.one_shot(R"({"command":"auto_backup_set","root":{root},"enabled":false})");
    s.one_shot(R"({"command":"auto_backup_status","root":{root}})");
    s.one_shot(
        R"({"command":"anchor_set_intent","root":{root},"anchor_name":"greeting","intent":"one place builds every greeting",)"
        R"("connects":["src/app.ts"],"aliases":["hello"]})");
    s.one_shot(R"({"command":"anchor_list_meta","root":{root}})");
    write_file(s.root() / ".tarnwick/work_memory.json",
               R"({"schema_version":1,"active_intent":"make greetings polite"})");
    s.one_shot(R"({"command":"memory_summary_read","root":{root},"tool":"my-editor"})");
    s.one_shot(R"({"command":"meaningful_overlap","request_tokens":["greeting","the","polite","src"],)"
               R"("candidate_tokens":["polite","greeting","config"]})");
    daemon_examples(s);
    return s.take();
}

}  // namespace tarnwick::test::docs
