// The examples of the published protocol document, produced by running the built engine
// on a small project, in one-shot mode and in daemon mode, with what varies from run to
// run (the project's path, creation times and checkpoint ids) replaced by fixed stand-ins.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarnwick::test::docs {

// The stand-in for the project's path in every example.
inline constexpr const char* kExampleRoot = "/home/user/project";

struct Example {
    std::string request;  // as sent, compact (a daemon example: the envelope line)
    std::string answer;   // the engine's answer line, compact, without its line feed
};

struct Examples {
    // One example per command, by command name (the first run of it in the scenario).
    std::map<std::string, Example> commands;
    // Named examples of particular cases (errors, the restore sequence, the daemon); those
    // named "<command>:<case>" are shown with the command, after its first example.
    std::map<std::string, Example> cases;
    // Every answer the scenario received, in order, before normalisation: what the
    // response schema must accept.
    std::vector<std::string> raw_answers;
};

// Runs the whole scenario; throws std::runtime_error when a step cannot be run.
Examples run_examples();

}  // namespace tarnwick::test::docs
