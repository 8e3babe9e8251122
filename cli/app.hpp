// The argument wiring of `tarnwick`: the global options, the command groups, and the
// mapping of parse errors, help and command outcomes to exit statuses (0 success, 1
// failure or finding, 2 usage error).
#pragma once

namespace tarnwick::cli {

int run(int argc, char** argv);

}  // namespace tarnwick::cli
