/*
 * Runs the built command-line tool and reads its output back. run_cli passes the arguments to
 * run_executable; run_cli_in_pty runs the tool on a pseudo-terminal instead, so it behaves as it
 * would on a screen. The other helpers parse what these runs print: the first checkpoint id, the
 * checkpoint list from --json log, and terminal output folded into the lines a screen would
 * finally show.
 */
#include "support/cli_support.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace tarnwick::test {

// The path comes from the TARNWICK_CLI_PATH macro set at build time.
std::string cli_path() { return TARNWICK_CLI_PATH; }

EngineRun run_cli(const std::vector<std::string>& args, const fs::path& cwd, const std::string& input) {
    return run_executable(cli_path(), input, args, {}, cwd);
}

PtyRun run_cli_in_pty(const std::vector<std::string>& args, const fs::path& cwd, const std::string& input) {
    std::string exe = cli_path();
    std::vector<std::string> arg_strings = args;
    // execv needs mutable char pointers, so the arguments are copied first; the executable path
    // doubles as argv[0] and a null pointer ends the list.
    std::vector<char*> argv{exe.data()};
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    winsize size{};
    size.ws_row = 24;
    size.ws_col = 100;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        // Status 126 means the working directory could not be entered and 127 that exec failed, so
        // both show up as an exit code.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::setenv("TERM", "xterm", 1);
        ::unsetenv("NO_COLOR");
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    // All input is written at once before any output is read.
    if (!input.empty()) (void)!::write(master, input.data(), input.size());

    PtyRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd pfd{master, POLLIN, 0};
        // The 200 ms poll timeout lets the loop check the deadline even while the child prints
        // nothing.
        const int ready = ::poll(&pfd, 1, 200);
        if (ready < 0 && errno == EINTR) continue;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            run.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed its side
        }
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by signal is reported the way shells report it, as 128 plus the signal number.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string first_checkpoint_id(std::string_view text) {
    // The search looks for exactly 20 digits followed by 'Z', e.g. "12345678901234567890Z"; a
    // longer run of digits fails both at its start (the 21st character is a digit) and inside it
    // (a digit comes before). It returns an empty string when there is no match.
    for (std::size_t i = 0; i + 21 <= text.size(); ++i) {
        std::size_t digits = 0;
        while (digits < 20 && i + digits < text.size() && text[i + digits] >= '0' && text[i + digits] <= '9') ++digits;
        if (digits == 20 && text[i + 20] == 'Z' && (i == 0 || !(text[i - 1] >= '0' && text[i - 1] <= '9'))) {
            return std::string(text.substr(i, 21));
        }
    }
    return "";
}

nlohmann::json listed_checkpoints(const fs::path& root) {
    const auto run = run_cli({"--json", "log"}, root);
    if (run.exit_code != 0) throw std::runtime_error("tarnwick --json log failed: " + run.err);
    // at throws if the output lacks a "checkpoints" member.
    return nlohmann::json::parse(run.out).at("checkpoints");
}

std::vector<std::string> screen_lines(std::string_view output) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t column = 0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        // Carriage return moves the column back to 0, so a progress line "50%\r100%\n" ends up as
        // "100%".
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.push_back(line);
            line.clear();
            column = 0;
        } else if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < output.size() && !(output[end] >= '@' && output[end] <= '~')) ++end;
            if (end < output.size() && output[end] == 'K') line.resize(column);
            i = end;
        } else {
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.push_back(c);
            }
            ++column;
        }
    }
    // A last line that has no newline is kept only if something is left on it.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace tarnwick::test
