/*
 * Runs the engine as a ptrace tracee and counts the syscalls that can change the disk, across the
 * leader and every cloned thread, killing the whole process when the count reaches the requested
 * number. The child stops itself at exec, and the parent sets the trace options. A single
 * waitpid(-1, __WALL) loop then resumes each thread from one syscall stop to the next, tracking
 * per thread whether the next stop is an entry or an exit. Standard input and output are temporary
 * files, and output is read back once the run is over.
 */
#include "support/syscall_killer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

#include "support/test_support.hpp"

namespace tarnwick::test {

#if defined(__x86_64__)

namespace {

// Reads the call number from orig_rax, which keeps it after rax has been overwritten by the return
// value at the exit stop. open and openat count only with O_CREAT, taken from their flags
// argument: rsi is the second argument of open, and rdx is the third of openat, after the
// directory descriptor.
bool changes_disk(const user_regs_struct& regs) {
    switch (regs.orig_rax) {
        case SYS_write:
        case SYS_pwrite64:
        case SYS_writev:
        case SYS_pwritev:
        case SYS_pwritev2:
        case SYS_unlink:
        case SYS_unlinkat:
        case SYS_rmdir:
        case SYS_rename:
        case SYS_renameat:
        case SYS_renameat2:
        case SYS_truncate:
        case SYS_ftruncate:
        case SYS_fallocate:
        case SYS_mkdir:
        case SYS_mkdirat:
        case SYS_link:
        case SYS_linkat:
        case SYS_creat:
        case SYS_copy_file_range:
        case SYS_sendfile: return true;
        case SYS_open: return (regs.rsi & O_CREAT) != 0;
        case SYS_openat: return (regs.rdx & O_CREAT) != 0;
        default: return false;
    }
}

// The rewind is needed because the child wrote through the same open file, so the shared offset
// sits at the end.
std::string slurp(FILE* file) {
    std::string out;
    std::rewind(file);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    return out;
}

}  // namespace

bool syscall_killer_supported() { return true; }

KilledRun run_engine_killed_after(const std::string& input, int kill_after) {
    // The child inherits both temporary files through fork. Input is written and rewound first, so
    // the engine reads it from offset 0.
    FILE* in = std::tmpfile();
    FILE* out = std::tmpfile();
    if (in == nullptr || out == nullptr) throw std::runtime_error("tmpfile failed");
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    std::rewind(in);
    const std::string exe = engine_path();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(::fileno(in), 0);
        ::dup2(::fileno(out), 1);
        // Standard error is thrown away, not captured.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    KilledRun run;
    int status = 0;
    ::waitpid(pid, &status, 0);  // stopped by the exec
    // Threads the engine starts are traced too: a disk change on any of them counts.
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
    std::map<pid_t, bool> at_exit;  // per thread: the next syscall stop is an exit
    // Threads seen so far, with the leader in from the start: only a new thread's first SIGSTOP is
    // swallowed, and a later SIGSTOP to a known thread is passed on.
    std::set<pid_t> started{pid};
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    for (;;) {
        // __WALL is needed to collect stops of cloned threads as well as of the leader.
        const pid_t tid = ::waitpid(-1, &status, __WALL);
        if (tid < 0) {
            if (errno == EINTR) continue;
            break;  // no traced thread left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            // The leader's end ends the run. Another thread's end only drops its entry/exit flag.
            if (tid == pid) break;
            at_exit.erase(tid);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        const int signal = WSTOPSIG(status);
        int pass_signal = 0;
        // Bits above the low 16 hold a PTRACE_EVENT code, here the clone event asked for with
        // PTRACE_O_TRACECLONE.
        if ((status >> 16) != 0) {
            // An event stop (a thread was made): nothing to pass on.
        } else if (signal == (SIGTRAP | 0x80)) {
            // A thread's syscall stops alternate entry, exit. The flag is false at its first stop,
            // an entry, and is flipped after every stop.
            bool& exit_stop = at_exit[tid];
            if (exit_stop) {
                user_regs_struct regs{};
                ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs);
                // Counting at the exit means the call has completed before the kill. The count is
                // incremented first, so it starts at 1 and kill_after 0 never matches. With
                // kill_after 3, the kill follows the third finished disk-changing call.
                if (changes_disk(regs) && ++run.mutations == kill_after) {
                    ::kill(pid, SIGKILL);
                    // Every traced thread is reaped one by one: the leader's end is only
                    // reported after all the others, so waiting for it alone can hang.
                    for (;;) {
                        const pid_t gone = ::waitpid(-1, &status, __WALL);
                        if (gone < 0 && errno == EINTR) continue;
                        if (gone < 0 || (gone == pid && (WIFEXITED(status) || WIFSIGNALED(status)))) break;
                    }
                    run.killed = true;
                    break;
                }
            }
            exit_stop = !exit_stop;
        } else if (signal == SIGSTOP && started.insert(tid).second) {
            // The stop a new thread begins with.
        } else {
            // Any other stop is a real signal for the engine and is delivered on resume, so the
            // engine still sees it.
            pass_signal = signal;
        }
        ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass_signal)));
    }
    run.out = slurp(out);
    std::fclose(in);
    std::fclose(out);
    return run;
}

#else

// The register names used above are x86-64's; elsewhere the killer reports itself unsupported and
// throws if called.
bool syscall_killer_supported() { return false; }

KilledRun run_engine_killed_after(const std::string&, int) { throw std::runtime_error("x86-64 only"); }

#endif

}  // namespace tarnwick::test
