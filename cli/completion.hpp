// Shell completion scripts for `tarnwick`, written from the commands and options the
// application registers, so a command added to the application completes without a
// change here. Pure functions of the application; safe from any thread that does not
// change it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace tarnwick::cli::completion {

// "bash", "zsh" and "fish".
const std::vector<std::string>& shells();
// The script for `shell`, or nothing when no such shell is known.
std::optional<std::string> script(const CLI::App& app, std::string_view shell);

// The names `word` was most likely meant to be, nearest first: a name within a small edit
// distance (a letter wrong, missing, extra or two swapped) or one `word` begins.
std::vector<std::string> nearest(std::string_view word, const std::vector<std::string>& names);

// The subcommands `at` registers, in their order.
std::vector<const CLI::App*> commands_of(const CLI::App& at);

}  // namespace tarnwick::cli::completion
