// Asking git about the repository a project lies in: one git process per question, its
// standard output read whole, its standard error discarded.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::cli::git {

// `git -C <dir> <arguments...>`'s standard output; a failure when git cannot be started or
// exits with another status than 0 (then "git <first argument> failed").
Result<std::string> run(const std::filesystem::path& dir, const std::vector<std::string>& arguments);

// The output without its trailing line end.
Result<std::string> line(const std::filesystem::path& dir, const std::vector<std::string>& arguments);

}  // namespace tarnwick::cli::git
