// daemon start|stop|status: the engine's socket server for this root, run from this
// executable in a process of its own that outlives the command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/unix_socket.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "ipc/daemon.hpp"
#include "ipc/daemon_startup.hpp"

namespace tarnwick::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One limit serves the answer, startup and shutdown waits. Their messages spell out the 5 seconds
// separately.
constexpr auto kWaitLimit = 5s;

fs::path socket_path(const Context& ctx) { return ctx.root / ".tarnwick" / "engine.sock"; }
fs::path pid_path(const Context& ctx) { return ctx.root / ".tarnwick" / "engine.pid"; }

// Gives none when the file is missing, not a number, or not positive. stoll skips leading white
// space and stops at the first non-digit, such as a trailing newline.
std::optional<pid_t> read_pid(const Context& ctx) {
    auto text = base::read_file(pid_path(ctx));
    if (!text) return std::nullopt;
    try {
        const long long value = std::stoll(*text);
        if (value > 0) return static_cast<pid_t>(value);
    } catch (const std::exception&) {}
    return std::nullopt;
}

// One request line to the daemon and its answer line, each within the wait limit.
Result<std::string> ask(const Context& ctx, std::string_view command) {
    const fs::path socket = socket_path(ctx);
    const auto where = [&](std::string_view step, const std::string& error) {
        return fail(base::failure_at(step, socket, error));
    };
    auto connection = base::connect_unix(socket);
    if (!connection) return where("cannot connect to", connection.error());
    // The daemon protocol is one JSON object per line, and only the first line of the answer is
    // kept.
    const std::string line = fmt::format(R"({{"request_id":"tarnwick","payload":{{"command":"{}"}}}})", command) + "\n";
    if (auto sent = base::write_full(connection->get(), line); !sent) return where("cannot send to", sent.error());
    std::string answer;
    const auto deadline = Clock::now() + kWaitLimit;
    for (;;) {
        // The time left is recomputed on each pass, so EINTR retries and empty wakeups never
        // stretch past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("the daemon did not answer within 5 seconds");
        pollfd pfd{connection->get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(base::os_failure("cannot wait for an answer on", socket));
        // A poll timeout loops back, and the next pass finds no time left and returns the timeout
        // error.
        if (ready == 0) continue;
        char buffer[4096];
        auto n = base::read_some(connection->get(), buffer, sizeof buffer);
        if (!n) return where("cannot read from", n.error());
        // At end of stream, a partial answer without a newline is returned as it stands.
        if (*n == 0)
            return answer.empty() ? fail("the daemon closed the connection without answering")
                                  : Result<std::string>(answer);
        answer.append(buffer, *n);
        if (const auto end = answer.find('\n'); end != std::string::npos) return answer.substr(0, end);
    }
}

// A successful connect counts as running. The connection is closed again when the temporary is
// destroyed.
bool running(const Context& ctx) { return base::connect_unix(socket_path(ctx)).has_value(); }

std::string timeout_text() {
    const auto seconds = std::chrono::duration<double>(ipc::idle_timeout_from_env()).count();
    return fmt::format("{:g} seconds", seconds);
}

// ---- start --------------------------------------------------------------------------

// The daemon's process: a session of its own, no terminal, and standard error on a pipe
// the starting command reads if the daemon fails to come up.
[[noreturn]] void become_daemon(const Context& ctx, int error_pipe, const std::optional<ipc::WatchSettings>& watch) {
    ::setsid();
    // If /dev/null cannot be opened, stdin and stdout stay as they were, but stderr still goes to
    // the pipe.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
    }
    ::dup2(error_pipe, STDERR_FILENO);
    // run_daemon returns only when the daemon ends. _exit then leaves without running atexit
    // handlers or flushing stdio in the child.
    auto outcome = ipc::run_daemon(ctx.root.native(), watch);
    if (!outcome) {
        const std::string message = outcome.error() + "\n";
        (void)!::write(STDERR_FILENO, message.data(), message.size());
        ::_exit(1);
    }
    ::_exit(0);
}

int run_start(Context& ctx, const std::optional<ipc::WatchSettings>& watch) {
    int pipe_fds[2];
    // O_CLOEXEC keeps the pipe out of any program executed later. The dup2 copy on stderr does not
    // carry the flag.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        print_error(base::os_failure("cannot make the pipe to start the daemon for", ctx.root));
        return kExitFailure;
    }
    // stdio buffers are flushed before fork so the child cannot write the parent's pending output
    // a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) {
        print_error(base::os_failure("cannot start the daemon for", ctx.root));
        return kExitFailure;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        become_daemon(ctx, pipe_fds[1], watch);
    }
    ::close(pipe_fds[1]);
    // With its own write end closed, the parent's read reaches end of file once the exited child's
    // copies are gone.
    base::UniqueFd errors(pipe_fds[0]);

    const auto deadline = Clock::now() + kWaitLimit;
    for (;;) {
        int status = 0;
        // A child that has already exited failed to come up, and whatever it wrote to stderr
        // becomes the error shown.
        if (::waitpid(child, &status, WNOHANG) == child) {
            auto message = base::read_fd(errors.get());
            std::string text = message ? *message : std::string();
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            print_error(text.empty() ? "the daemon stopped as soon as it started" : text);
            return kExitFailure;
        }
        // Readiness needs both the pid file naming this child and a socket that accepts. A socket
        // alone could belong to another process.
        if (read_pid(ctx) == child && running(ctx)) break;
        if (Clock::now() > deadline) {
            print_error("the daemon did not come up within 5 seconds");
            return kExitFailure;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (ctx.json) {
        auto answer = ask(ctx, "engine_version");
        if (!answer) {
            print_error(answer.error());
            return kExitFailure;
        }
        fmt::print("{}\n", *answer);
        return kExitOk;
    }
    if (!ctx.quiet && watch) {
        fmt::print("Watching daemon started for {} (pid {}); it takes automatic checkpoints until stopped.\n",
                   ctx.root_text(), child);
    } else if (!ctx.quiet) {
        fmt::print("Daemon started for {} (pid {}); it stops after {} without a client.\n", ctx.root_text(), child,
                   timeout_text());
    }
    return kExitOk;
}

// ---- stop and status ----------------------------------------------------------------

int not_running(const Context& ctx, int status) {
    // With --json the notice goes to stderr as an error, leaving stdout empty.
    if (ctx.json) {
        print_error("no daemon is running for " + ctx.root_text());
    } else {
        fmt::print("No daemon is running for {}.\n", ctx.root_text());
    }
    return status;
}

int run_stop(Context& ctx) {
    // Stopping when nothing runs is not a failure.
    if (!running(ctx)) return not_running(ctx, kExitOk);
    // The pid is read before shutdown so the wait below can tell when the file is removed or names
    // another process.
    const auto pid = read_pid(ctx);
    auto answer = ask(ctx, "shutdown");
    if (!answer) {
        print_error(answer.error());
        return kExitFailure;
    }
    // The daemon removes its socket and pid file on its way out.
    const auto deadline = Clock::now() + kWaitLimit;
    // The wait ends when the pid file is gone or holds a different pid. If no pid was readable
    // before, it waits for the file to disappear.
    while (base::exists_follow(pid_path(ctx)) && read_pid(ctx) == pid) {
        if (Clock::now() > deadline) {
            print_error("the daemon did not stop within 5 seconds");
            return kExitFailure;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (ctx.json) {
        fmt::print("{}\n", *answer);
    } else if (!ctx.quiet) {
        fmt::print("Daemon stopped for {}.\n", ctx.root_text());
    }
    return kExitOk;
}

int run_status(Context& ctx) {
    // Unlike stop, status exits with 1 when no daemon answers.
    if (!running(ctx)) return not_running(ctx, kExitFailure);
    auto answer = ask(ctx, "engine_version");
    if (!answer) {
        print_error(answer.error());
        return kExitFailure;
    }
    if (ctx.json) {
        fmt::print("{}\n", *answer);
        return kExitOk;
    }
    const auto pid = read_pid(ctx);
    fmt::print("Daemon running for {}{}; socket {}.\n", ctx.root_text(),
               pid ? fmt::format(" (pid {})", *pid) : std::string(),
               format::display(base::path_text(socket_path(ctx))));
    return kExitOk;
}

}  // namespace

void add_daemon_commands(CLI::App& app, Chosen& chosen) {
    auto* group = add_command(app, "daemon", "The engine's socket server for this project (.tarnwick/engine.sock)",
                              "tarnwick daemon status");
    group->require_subcommand(1);
    // These are static because the handler lambda captures nothing and runs after this function
    // has returned, once parsing has filled them.
    static bool watching = false;
    static WatchTimes times;
    auto* start = add_command(*group, "start", "Start the daemon in the background", "tarnwick daemon start --watch",
                              "It stops by itself after TARNWICK_ENGINE_IDLE_TIMEOUT_SECONDS (default 300) without a\n"
                              "client; with --watch it takes automatic checkpoints as `tarnwick watch` does and stays\n"
                              "until stopped. With --json: the daemon's answer to engine_version once it is up.");
    start->add_flag("--watch", watching, "Take automatic checkpoints while the project changes");
    add_watch_options(start, times);
    // These two options are rejected unless --watch is given too.
    for (const char* name : {"--quiet", "--max-wait"}) start->get_option(name)->needs("--watch");
    choose(start, chosen, [](Context& ctx) {
        std::optional<ipc::WatchSettings> watch;
        if (watching) watch = watch_settings(times);
        return run_start(ctx, watch);
    });
    choose(add_command(*group, "stop", "Ask the daemon to stop and wait until it has", "tarnwick daemon stop"), chosen,
           run_stop);
    choose(add_command(*group, "status", "Tell whether a daemon serves this project", "tarnwick daemon status",
                       "Exit status 1 when none does. With --json: the daemon's answer to engine_version."),
           chosen, run_status);
}

}  // namespace tarnwick::cli
