/*
 * Runs git as a child process on a given folder and returns its standard output as text. run
 * spawns it through posix_spawnp with standard output on a pipe and standard input and error on
 * /dev/null. It reads the pipe to its end and then reaps the child. line is run with trailing line
 * ends removed.
 */
#include "cli/git.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/os_error.hpp"

extern char** environ;

namespace tarnwick::cli::git {

Result<std::string> run(const std::filesystem::path& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"git", "-C", dir.native()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2];
    // With O_CLOEXEC neither pipe end reaches the child except through the dup2 onto standard
    // output, and that copy does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(base::os_failure("cannot make the pipe to run git in", dir));
    base::UniqueFd reader(out[0]), writer(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return fail("git could not be started: " + base::os_error_text(spawned));
    // The parent's write end closes before reading, or read_fd would wait for an end of file that
    // cannot come while this process still holds a writer.
    writer = base::UniqueFd();
    auto text = base::read_fd(reader.get());
    int status = 0;
    // Once spawned, the child is reaped before any result returns, even when reading failed; EINTR
    // restarts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!text) return fail(base::failure_at("cannot read the output of git in", dir, text.error()));
    // Death by a signal fails the same way as a nonzero exit.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("git " + arguments.front() + " failed");
    return *text;
}

Result<std::string> line(const std::filesystem::path& dir, const std::vector<std::string>& arguments) {
    auto text = run(dir, arguments);
    if (!text) return text;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return text;
}

}  // namespace tarnwick::cli::git
