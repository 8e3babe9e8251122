/*
 * Implements the test helpers: a self-removing temporary directory, file reading and writing, a
 * snapshot of a project tree, seeded pseudo-random content, and a fork/exec runner. The runner
 * feeds standard input while it collects standard output and error. run_engine and the map-taking
 * run_executable overload both build an EngineOptions and end in the options-taking
 * run_executable, which does all the process work. copy_as_another_process reuses that runner with
 * /bin/cp.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/json_writer.hpp"

extern char** environ;

namespace tarnwick::test {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and then
    // kept as the path.
    std::string templ = (fs::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Give back write permission everywhere so read-only fixtures can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinked directories are skipped, since chmod follows links and could change a
        // directory outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    // Errors land in ec, so the destructor never throws.
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> tree_contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).generic_string();
        // The rfind at 0 is a prefix test. disable_recursion_pending stops the iterator from
        // descending into .tarnwick itself.
        if (rel == ".tarnwick" || rel.rfind(".tarnwick/", 0) == 0) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Directories and symlinks give no entry, so two trees compare by regular file contents
        // only.
        if (it->is_regular_file() && !it->is_symlink()) out[rel] = read_file(it->path());
    }
    return out;
}

// mt19937's output is fixed by the standard, so a seed yields the same bytes everywhere; each byte
// is the low 8 bits of one 32-bit draw.
std::string incompressible(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

std::string engine_path() { return TARNWICK_ENGINE_PATH; }

std::string json_quote(const std::string& text) {
    std::string out;
    base::append_json_string(out, text);
    return out;
}

EngineRun run_engine(const std::string& input, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env) {
    return run_engine(input, args, EngineOptions{.env = env});
}

EngineRun run_engine(const std::string& input, const std::vector<std::string>& args, const EngineOptions& options) {
    return run_executable(engine_path(), input, args, options);
}

EngineRun run_executable(const std::string& executable, const std::string& input, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const fs::path& cwd) {
    return run_executable(executable, input, args, EngineOptions{.env = env, .cwd = cwd});
}

EngineRun run_executable(const std::string& executable, const std::string& input, const std::vector<std::string>& args,
                         const EngineOptions& options) {
    const auto& env = options.env;
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps every pipe end out of the exec'd program except the three duplicated onto 0,
    // 1 and 2, since dup2 clears the flag. A stray inherited write end would keep the parent's
    // reads from ever seeing end of file.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Extra variables are appended after the inherited ones; a name that is already set appears
    // twice rather than being replaced.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Copies give argv and envp writable char* storage that lives until execve.
    std::string exe = executable;
    std::vector<std::string> arg_strings = args;
    std::vector<char*> argv{exe.data()};
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // Exit codes 126 and 127 mark a failed chdir and a failed execve.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    EngineRun run;
    std::size_t written = 0;
    bool in_open = true, out_open = true, err_open = true;
    // Empty input closes standard input at once, so the child sees end of file instead of waiting.
    if (input.empty()) {
        ::close(in_pipe[1]);
        in_open = false;
    }
    // The loop ends when both output pipes report end of file, not when input is sent. Writing
    // input and reading output in the same poll avoids a deadlock in which the child blocks on a
    // full stdout while the parent blocks writing stdin.
    while (out_open || err_open) {
        pollfd fds[3];
        nfds_t n = 0;
        int in_idx = -1, out_idx = -1, err_idx = -1;
        if (in_open) {
            // The write end is non-blocking, so each ready round writes what fits and the rest
            // waits for the next round.
            fds[n] = {in_pipe[1], POLLOUT, 0};
            in_idx = static_cast<int>(n++);
        }
        if (out_open) {
            fds[n] = {out_pipe[0], POLLIN, 0};
            out_idx = static_cast<int>(n++);
        }
        if (err_open) {
            fds[n] = {err_pipe[0], POLLIN, 0};
            err_idx = static_cast<int>(n++);
        }
        // With no limit the wait is -1, which means forever. Otherwise it is the time left, and
        // reaching the deadline kills the child and leaves the loop.
        int wait_ms = -1;
        if (options.limit.count() > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(pid, SIGKILL);
                run.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        const int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        char buf[65536];
        if (in_idx >= 0 && fds[in_idx].revents != 0) {
            const ssize_t w = ::write(in_pipe[1], input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A write error other than EAGAIN counts all input as sent, so the pipe is closed and
            // no longer polled.
            if (w < 0 && errno != EAGAIN) written = input.size();
            if (written >= input.size()) {
                ::close(in_pipe[1]);
                in_open = false;
            }
        }
        // A read of 0 is end of file, and any error but EINTR also closes the stream. After EINTR
        // the stream stays open for the next round.
        auto drain = [&](int idx, int fd, std::string& sink, bool& open) {
            if (idx < 0 || fds[idx].revents == 0) return;
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                sink.append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                ::close(fd);
                open = false;
            }
        };
        drain(out_idx, out_pipe[0], run.out, out_open);
        drain(err_idx, err_pipe[0], run.err, err_open);
    }
    // After a timeout, pipes can still be open here.
    if (in_open) ::close(in_pipe[1]);
    if (out_open) ::close(out_pipe[0]);
    if (err_open) ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A killed child gets 128 plus its signal number, the shell convention, so a timed-out run
    // reports 137 (128 + SIGKILL's 9).
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

EngineRun copy_as_another_process(const fs::path& root, const fs::path& to) {
    // cp -a keeps modes, times and symlinks. The removals ignore errors, so a project without
    // those files works too.
    auto run = run_executable("/bin/cp", "", {"-a", root.string(), to.string()});
    std::error_code ignored;
    fs::remove(to / ".tarnwick/tarnwick.db-shm", ignored);
    fs::remove(to / ".tarnwick/engine.sock", ignored);
    return run;
}

}  // namespace tarnwick::test
