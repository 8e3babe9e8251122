// What every command runs with: the project root, the output choices made by the global
// options and the terminal, and the exit statuses. Also the rules for the arguments that
// name things in the project: checkpoint ids and paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/format.hpp"
#include "cli/terminal.hpp"

namespace tarnwick::cli {

namespace fs = std::filesystem;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a failure, or a finding
inline constexpr int kExitUsage = 2;

// The global options as given.
struct GlobalOptions {
    std::string root;  // -C / --root; empty when not given
    bool json = false;
    bool no_color = false;
    bool quiet = false;
};

struct Context {
    fs::path root;            // absolute, links resolved
    bool root_given = false;  // -C named it (rather than the search upward)
    fs::path cwd;             // the working directory, links resolved
    bool json = false;
    bool quiet = false;
    Terminal terminal;
    format::Paint paint{false};

    // A progress bar may be drawn.
    bool progress() const { return !quiet && !json && terminal.progress_allowed(); }
    std::string root_text() const;
    // The command that repeats `arguments` for this root from where the user stands.
    std::string command(std::string_view arguments) const;
};

// The root of -C (which must be an existing directory), or the nearest directory from
// the working directory upward that holds `.tarnwick/`, or the working directory.
Result<Context> make_context(const GlobalOptions& options, bool needs_root);

// A checkpoint id as a person may type it: not empty, valid UTF-8, at most 256 bytes, and
// free of control characters, white space and path separators. Nothing else is assumed:
// checkpoints of older engines carry ids of other shapes.
Status check_id(std::string_view id);

// A path argument as a project-relative path: relative arguments are taken from the
// working directory (from the root when -C named it); the result must lie inside the
// root and must not be the root itself. "/"-separated, NFC.
Result<std::string> project_path(const Context& ctx, std::string_view argument);

}  // namespace tarnwick::cli
