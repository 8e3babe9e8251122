// Runs the engine executable under ptrace, every thread it starts included, and kills it
// with SIGKILL right after its n-th syscall (on any thread) that can change what is on
// disk (writes, removals, renames, truncation, file and directory creation). Every state
// a SIGKILL can leave behind lies between two such calls, so running with every n from 1
// to the total visits all of them (threads interleave differently from run to run, so the
// n-th call is not always the same one). x86-64 Linux only.
#pragma once

#include <string>

namespace tarnwick::test {

struct KilledRun {
    bool killed = false;  // false: the engine ran to its end first
    int mutations = 0;    // disk-changing syscalls completed before the kill or the end
    std::string out;      // standard output, whatever was written
};

bool syscall_killer_supported();

// `input` goes to the engine's standard input; kill_after 0 never kills.
KilledRun run_engine_killed_after(const std::string& input, int kill_after);

}  // namespace tarnwick::test
