// ignored: what checkpoints leave out of the project now, and by which rule.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "snapshot/ignore_file.hpp"
#include "snapshot/left_out.hpp"

namespace tarnwick::cli {
namespace {

using format::Paint;
using snapshot::LeftOut;

// Shows the path as the listing and its width use it. An empty relative path means the project
// folder itself is left out, shown as "./". Directories get a trailing slash, so "build" with
// is_directory becomes "build/", telling a left-out folder from a file of the same name.
std::string shown_path(const snapshot::LeftOutPath& p) {
    if (p.relative_path.empty()) return "./";
    return format::display(p.relative_path) + (p.is_directory ? "/" : "");
}

// The two built-in rules get a fixed phrase. An ignore_line rule falls out of the switch and is
// told by the ignore file's name, the line number and the pattern, so the user can find the exact
// line that matched.
std::string rule_text(const LeftOut& why) {
    switch (why.rule) {
        case LeftOut::Rule::folder_name: return "built-in folder name";
        case LeftOut::Rule::file_name: return "excluded file name";
        case LeftOut::Rule::ignore_line: break;
    }
    return fmt::format("{} line {}: {}", snapshot::ignore::kFileName, why.line, format::display(why.pattern));
}

// The machine-readable spelling of each rule for --json, matching the three values the command's
// help text promises.
const char* rule_word(LeftOut::Rule rule) {
    switch (rule) {
        case LeftOut::Rule::folder_name: return "folder_name";
        case LeftOut::Rule::file_name: return "file_name";
        case LeftOut::Rule::ignore_line: break;
    }
    return "ignore_line";
}

// Writes one object per path. "line" and "pattern" are added only for ignore_line rules. With no
// paths the array is still written as empty. Quiet has no effect here, and the result is always
// success.
int print_json(const std::vector<snapshot::LeftOutPath>& paths) {
    base::JsonWriter w;
    w.begin_object();
    w.key("ignored").begin_array();
    for (const auto& p : paths) {
        w.begin_object();
        w.key("relative_path").string(p.relative_path);
        w.key("is_directory").boolean(p.is_directory);
        w.key("rule").string(rule_word(p.why.rule));
        if (p.why.rule == LeftOut::Rule::ignore_line) {
            w.key("line").u64(p.why.line);
            w.key("pattern").string(p.why.pattern);
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    fmt::print("{}\n", w.str());
    return kExitOk;
}

int run_ignored(Context& ctx) {
    auto paths = snapshot::list_left_out(ctx.root);
    if (!paths) {
        print_error(paths.error());
        return kExitFailure;
    }
    // JSON is chosen before the empty and quiet checks, so scripts get a well-formed document in
    // every successful case.
    if (ctx.json) return print_json(*paths);
    if (paths->empty()) {
        if (!ctx.quiet) fmt::print("Checkpoints leave nothing out.\n");
        return kExitOk;
    }
    // A lone entry with an empty path is the project root itself, left out by a built-in folder
    // name. A table would show only "./", so a sentence is printed instead.
    if (paths->size() == 1 && paths->front().relative_path.empty()) {
        fmt::print("The project folder itself has a built-in folder name, so checkpoints hold nothing of it.\n");
        return kExitOk;
    }
    // Column width is the longest shown path, capped at 48 so one deep path does not push every
    // rule far right. Paths "src/gen/" and "node_modules/" give width 13; a longer path just
    // overflows its column.
    std::size_t width = 0;
    for (const auto& p : *paths) width = std::max(width, shown_path(p).size());
    width = std::min<std::size_t>(width, 48);
    // Quiet drops only the heading; the list itself is still printed.
    if (!ctx.quiet) fmt::print("Left out of checkpoints:\n");
    for (const auto& p : *paths) {
        fmt::print("  {:<{}}  {}\n", shown_path(p), width, ctx.paint(rule_text(p.why), Paint::dim()));
    }
    return kExitOk;
}

}  // namespace

void add_ignore_commands(CLI::App& app, Chosen& chosen) {
    auto* cmd = add_command(
        app, "ignored", "List what checkpoints leave out, each with the rule that does it", "tarnwick ignored",
        "Lists the top-most folders and the files left out now: by a built-in folder name, by an\n"
        "excluded file name, or by a line of the project's .tarnwickignore (gitignore syntax; a line\n"
        "such as !build/ brings back a folder that only a built-in name leaves out). With --json:\n"
        "{\"ignored\":[{\"relative_path\",\"is_directory\",\"rule\" (folder_name, file_name or\n"
        "ignore_line), and for ignore_line \"line\" and \"pattern\"}]}.");
    choose(cmd, chosen, run_ignored);
}

}  // namespace tarnwick::cli
