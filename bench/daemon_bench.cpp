// Cost of one `engine_info` request through a running daemon (round trips over one
// connection) against one one-shot process run of the same request, measured in one run.
// Target: the daemon at least 20 times cheaper per request.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/unix_socket.hpp"

// Handed to posix_spawn so each child gets this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Ten thousand timed daemon requests follow 200 untimed warm-up requests; the one-shot side runs
// 200 times, since each run starts a whole process.
constexpr int daemon_requests = 10000;
constexpr int warm_up = 200;
constexpr int one_shot_runs = 200;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "daemon_bench: %s\n", what.c_str());
    std::exit(1);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts a copy. With an even count it averages the two middle values, e.g. {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Picks the value at index p times the count, clamped to the last element: with 10,000 samples, p
// 0.99 gives index 9,900.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Takes args by value because argv needs mutable char pointers. posix_spawn does no PATH search,
// so exe must be a path. A null actions pointer leaves the child's descriptors as this process has
// them.
pid_t spawn(const std::string& exe, std::vector<std::string> args, posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), actions, nullptr, argv.data(), environ) != 0) die("cannot start " + exe);
    return pid;
}

// One request line written, one response line read.
class LineClient {
public:
    explicit LineClient(const fs::path& socket) {
        auto fd = tarnwick::base::connect_unix(socket);
        if (!fd) die("connect: " + fd.error());
        fd_ = std::move(*fd);
    }
    // Sends the whole request, then reads until a newline is in the buffer and drops that response
    // line. Bytes after the newline stay buffered for the next call, so a response split across
    // reads or joined with the next one is still counted once per request.
    void round_trip(const std::string& request) {
        if (!tarnwick::base::write_full(fd_.get(), request)) die("send failed");
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                buffer_.erase(0, end + 1);
                return;
            }
            char buf[4096];
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) die("daemon closed the connection");
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    tarnwick::base::UniqueFd fd_;
    std::string buffer_;
};

// The daemon creates its socket under the root's .tarnwick folder. The timed loop measures only
// round trips on one open connection, not connecting or daemon start-up.
std::vector<double> daemon_round_trips(const std::string& engine, const fs::path& root) {
    const pid_t pid = spawn(engine, {engine, "--daemon", "--root", root.string()}, nullptr);
    const fs::path socket = root / ".tarnwick" / "engine.sock";
    const auto deadline = Clock::now() + 10s;
    // Polls every 2 ms for up to 10 s until a connection succeeds. Each probe connection is
    // discarded at once.
    while (!tarnwick::base::connect_unix(socket)) {
        if (Clock::now() > deadline) die("daemon did not start");
        std::this_thread::sleep_for(2ms);
    }
    LineClient client(socket);
    const std::string request = R"({"request_id":"b","payload":{"command":"engine_info"}})"
                                "\n";
    for (int i = 0; i < warm_up; ++i) client.round_trip(request);
    std::vector<double> times;
    times.reserve(daemon_requests);
    for (int i = 0; i < daemon_requests; ++i) {
        const auto start = Clock::now();
        client.round_trip(request);
        times.push_back(micros(Clock::now() - start));
    }
    // The shutdown request is a round trip, so its answer arrives before waitpid. A nonzero or
    // abnormal exit ends the benchmark.
    client.round_trip(R"({"request_id":"s","payload":{"command":"shutdown"}})"
                      "\n");
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("daemon did not stop cleanly");
    return times;
}

// Times a whole process start: spawn, writing the request, reading output to end of file and
// waiting for exit. The pipes are close-on-exec, and dup2 onto descriptors 0 and 1 clears that
// flag, so the child keeps only those two ends.
double one_shot_run(const std::string& engine) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const auto start = Clock::now();
    const pid_t pid = spawn(engine, {engine}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    (void)tarnwick::base::write_full(in[1], R"({"command":"engine_info"})");
    ::close(in[1]);
    std::string response;
    char buf[4096];
    // End of file comes only after the child exits, because the parent closed its copy of the
    // write end first.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) response.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto took = Clock::now() - start;
    // Checked after timing so the search is not counted.
    if (response.find(R"("result":"engine_info")") == std::string::npos) die("one-shot run gave no answer");
    return micros(took);
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    // The engine is looked up beside this benchmark's own executable.
    const std::string engine = (fs::read_symlink("/proc/self/exe").parent_path() / "tarnwick_engine").string();
    std::string dir_template = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    if (::mkdtemp(dir_template.data()) == nullptr) die("mkdtemp failed");
    const fs::path root = dir_template;

    // The daemon side runs first. Then the one-shot runs follow, each starting the engine with no
    // root argument.
    const std::vector<double> daemon = daemon_round_trips(engine, root);
    std::vector<double> one_shot;
    for (int i = 0; i < one_shot_runs; ++i) one_shot.push_back(one_shot_run(engine));
    fs::remove_all(root);

    // The printed ratio divides the one-shot median by the daemon median, e.g. 4,000 us over 100
    // us prints 40.0x.
    const double daemon_median = median(daemon), one_shot_median = median(one_shot);
    std::printf("engine_info through the daemon, one connection, %d requests:\n", daemon_requests);
    std::printf("  median %.1f us, p90 %.1f us, p99 %.1f us\n", daemon_median, percentile(daemon, 0.9),
                percentile(daemon, 0.99));
    std::printf("engine_info as a one-shot process run, %d runs:\n", one_shot_runs);
    std::printf("  median %.1f us, p90 %.1f us\n", one_shot_median, percentile(one_shot, 0.9));
    std::printf("ratio (one-shot median / daemon median): %.1fx (target: at least 20x)\n",
                one_shot_median / daemon_median);
    return 0;
}
