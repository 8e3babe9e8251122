// Helpers for driving the command line `tarnwick`: runs through pipes (as in a script or a
// hook) and under a pseudo-terminal (as a person at a terminal sees it), and the screen a
// terminal would show after a run's output.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

namespace tarnwick::test {

std::string cli_path();

// `tarnwick` with `args`, started in `cwd`, standard streams on pipes.
EngineRun run_cli(const std::vector<std::string>& args, const fs::path& cwd, const std::string& input = "");

struct PtyRun {
    std::string output;  // standard output and standard error as the terminal received them
    int exit_code = -1;
};

// `tarnwick` with `args` under a pseudo-terminal of 100 columns with TERM=xterm and colour
// allowed; `input` is typed once the program is running.
PtyRun run_cli_in_pty(const std::vector<std::string>& args, const fs::path& cwd, const std::string& input = "");

// The first checkpoint id (20 digits and "Z") in `text`, or "" when there is none.
std::string first_checkpoint_id(std::string_view text);

// The checkpoints of `root` as `tarnwick --json log` lists them (newest first).
nlohmann::json listed_checkpoints(const fs::path& root);

// The lines a terminal shows after `output`: carriage returns, erase-to-end-of-line and
// line feeds applied, other escape sequences (colours) left out.
std::vector<std::string> screen_lines(std::string_view output);

}  // namespace tarnwick::test
