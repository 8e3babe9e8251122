#include "support/syscall_killer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "support/test_support.hpp"

namespace tarnwick::test {

#if defined(__x86_64__)

namespace {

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
        case SYS_sendfile:
            return true;
        case SYS_open:
            return (regs.rsi & O_CREAT) != 0;
        case SYS_openat:
            return (regs.rdx & O_CREAT) != 0;
        default:
            return false;
    }
}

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
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    KilledRun run;
    int status = 0;
    ::waitpid(pid, &status, 0);  // stopped by the exec
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    bool at_exit = false;
    int pass_signal = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(pass_signal)));
        pass_signal = 0;
        if (::waitpid(pid, &status, 0) < 0) throw std::runtime_error("waitpid failed");
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass_signal = WSTOPSIG(status);
            continue;
        }
        if (at_exit) {
            user_regs_struct regs{};
            ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
            if (changes_disk(regs) && ++run.mutations == kill_after) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                run.killed = true;
                break;
            }
        }
        at_exit = !at_exit;
    }
    run.out = slurp(out);
    std::fclose(in);
    std::fclose(out);
    return run;
}

#else

bool syscall_killer_supported() { return false; }

KilledRun run_engine_killed_after(const std::string&, int) { throw std::runtime_error("x86-64 only"); }

#endif

}  // namespace tarnwick::test
