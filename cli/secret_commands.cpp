// scan-secrets: credentials in the added lines of a unified diff. A finding is exit
// status 1, so the command can guard a commit:  git diff --cached | tarnwick scan-secrets
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "ipc/handler.hpp"
#include "secrets/secrets.hpp"

namespace tarnwick::cli {
namespace {

using format::Paint;

struct ScanOptions {
    std::string source;  // a file, or "-" / nothing for standard input
};

bool from_stdin(const ScanOptions& options) { return options.source.empty() || options.source == "-"; }

// One file's part of a diff and the path it names.
struct Part {
    std::string_view text;
    std::string path;
};

// The path a part's header names: the new side ("+++ b/x"), else the old one for a
// deleted file, else `fallback`. A part that names more than one new file (a diff not
// made by git, with no "diff --git" lines between its files) keeps `fallback`, since its
// findings cannot be told apart.
std::string part_path(std::string_view text, const std::string& fallback) {
    std::string found;
    int headers = 0;
    std::string old_side;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto header_path = [](std::string_view rest, std::string_view prefix) {
            rest = rest.substr(0, rest.find('\t'));
            if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
            return std::string(rest);
        };
        if (line.starts_with("+++ ")) {
            ++headers;
            const auto rest = line.substr(4);
            if (rest != "/dev/null" && !rest.starts_with("/dev/null\t")) found = header_path(rest, "b/");
        } else if (line.starts_with("--- ") && old_side.empty()) {
            const auto rest = line.substr(4);
            if (rest != "/dev/null" && !rest.starts_with("/dev/null\t")) old_side = header_path(rest, "a/");
        }
        start = end + 1;
    }
    if (headers != 1) return fallback;
    if (!found.empty()) return found;
    return old_side.empty() ? fallback : old_side;
}

// The diff cut before every "diff --git" line, so each part holds one file.
std::vector<Part> parts_of(std::string_view diff, const std::string& fallback) {
    std::vector<std::size_t> starts{0};
    for (std::size_t at = 0; at < diff.size();) {
        if (at > 0 && diff.substr(at).starts_with("diff --git ")) starts.push_back(at);
        const auto next = diff.find('\n', at);
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    std::vector<Part> parts;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const auto end = i + 1 < starts.size() ? starts[i + 1] : diff.size();
        const auto text = diff.substr(starts[i], end - starts[i]);
        parts.push_back({text, part_path(text, fallback)});
    }
    return parts;
}

// What the scan had to read: it looks only at added lines, so input without any (a file
// that is no diff at all) must not pass for a clean diff.
struct DiffShape {
    bool adds = false;     // a line adding text
    bool headers = false;  // a file or hunk header
};

DiffShape shape_of(std::string_view diff) {
    DiffShape shape;
    for (std::size_t start = 0; start < diff.size();) {
        std::size_t end = diff.find('\n', start);
        if (end == std::string_view::npos) end = diff.size();
        const auto line = diff.substr(start, end - start);
        if (line.starts_with('+') && !line.starts_with("+++")) shape.adds = true;
        if (line.starts_with("@@ ") || line.starts_with("--- ") || line.starts_with("+++ ") ||
            line.starts_with("diff --git ")) {
            shape.headers = true;
        }
        start = end + 1;
    }
    return shape;
}

const char* no_added_lines_text(std::string_view diff, const DiffShape& shape) {
    if (diff.empty()) return "No added lines found: the input is empty.\n";
    if (shape.headers) return "No added lines found: the diff only removes lines.\n";
    return "No added lines found: the input is not a unified diff.\n";
}

int run_scan(Context& ctx, const ScanOptions& options) {
    const std::string hint = from_stdin(options) ? "-" : options.source;
    auto diff = from_stdin(options) ? base::read_fd(0) : base::read_file(options.source);
    if (!diff) {
        print_error(from_stdin(options) ? "standard input: " + diff.error() : options.source + ": " + diff.error());
        return kExitFailure;
    }
    // Each finding names the file its part of the diff names, in the text and in JSON alike.
    std::vector<secrets::SecretFinding> findings;
    for (const auto& part : parts_of(*diff, hint)) {
        auto found = secrets::scan_unified_diff(part.text, part.path);
        findings.insert(findings.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    if (ctx.json) {
        const int status = print_engine_response(
            ipc::SecretScanResponse{.result = "secret_scan_diff",
                                    .path_hint = hint,
                                    .findings = ipc::EncodedJson{secrets::findings_json(findings)}});
        return status == kExitOk && findings.empty() ? kExitOk : kExitFailure;
    }
    for (const auto& f : findings) {
        const std::string where =
            f.line_number ? fmt::format("{}:{}", format::display(f.path), *f.line_number) : format::display(f.path);
        fmt::print("{}  {}  {}\n", where, ctx.paint(f.rule_id, Paint::removed()), format::display(f.snippet));
    }
    if (findings.empty()) {
        if (ctx.quiet) return kExitOk;
        if (const auto shape = shape_of(*diff); !shape.adds) {
            std::fputs(no_added_lines_text(*diff, shape), stdout);
        } else {
            fmt::print("No secrets found.\n");
        }
        return kExitOk;
    }
    if (!ctx.quiet) {
        fmt::print("{} found. To keep a line on purpose, add \"{}\" to it.\n",
                   format::plural(findings.size(), "possible secret", "possible secrets"), secrets::kAllowMarker);
    }
    return kExitFailure;
}

}  // namespace

void add_secret_commands(CLI::App& app, Chosen& chosen) {
    auto options = std::make_shared<ScanOptions>();
    auto* cmd = add_command(app, "scan-secrets", "Look for credentials in the lines a unified diff adds",
                            "git diff --cached | tarnwick scan-secrets",
                            "Reads the diff from FILE, or from standard input. Exit status 1 when something is\n"
                            "found, so it can guard a commit from a pre-commit hook. Findings show a redacted tail\n"
                            "only; a line carrying \"tarnwick: allow-secret\" is never reported.");
    cmd->add_option("file", options->source, "The diff to read; - or nothing for standard input")->type_name("FILE|-");
    choose(
        cmd, chosen, [options](Context& ctx) { return run_scan(ctx, *options); }, false);
}

}  // namespace tarnwick::cli
