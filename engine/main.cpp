// Process entry of tarnwick_engine: daemon mode for `--daemon ... --root <path>`,
// otherwise one request from standard input answered with one line on standard output.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "ipc/daemon.hpp"
#include "ipc/handler.hpp"
#include "ipc/protocol.hpp"

namespace {

using namespace tarnwick;

// Daemon mode needs `--daemon` first and a later `--root` with a value after it; the
// first such `--root` wins. Everything else is one-shot mode.
const char* daemon_root(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "--daemon") return nullptr;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--root") return argv[i + 1];
    }
    return nullptr;
}

// The whole request, at most `max_request_bytes` of it. Past the limit nothing more is
// kept, but standard input is still read to its end, so the client's write completes and
// it finds the answer.
Result<std::string> read_stdin() {
    std::string input;
    bool too_long = false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(base::last_os_error());
        }
        if (n == 0) break;
        if (too_long) continue;
        if (input.size() + static_cast<std::size_t>(n) > ipc::max_request_bytes) {
            too_long = true;
            std::string().swap(input);
            continue;
        }
        input.append(buffer, static_cast<std::size_t>(n));
    }
    if (too_long) return fail("request is longer than " + std::to_string(ipc::max_request_bytes) + " bytes");
    if (!base::is_valid_utf8(input)) return fail("stream did not contain valid UTF-8");
    return input;
}

void write_stdout(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody is listening; the exit status stays 0 all the same
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void print_response(ipc::EngineResponse response) {
    auto encoded = ipc::encode_response(response);
    std::string line = encoded ? std::move(*encoded) : ipc::serialize_failed_line(encoded.error());
    line.push_back('\n');
    write_stdout(line);
}

ipc::EngineResponse one_shot() {
    auto input = read_stdin();
    if (!input) return ipc::error_response("STDIN_READ_FAILED", input.error());
    auto request = ipc::decode_request(*input);
    if (!request) return ipc::error_response("INVALID_JSON", request.error());
    return ipc::handle(std::move(*request));
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that goes away must surface as a write error, not kill the process.
    ::signal(SIGPIPE, SIG_IGN);

    if (const char* root = daemon_root(argc, argv)) {
        auto outcome = ipc::run_daemon(root);
        if (!outcome) {
            std::string message = outcome.error() + "\n";
            (void)!::write(STDERR_FILENO, message.data(), message.size());
            return 1;
        }
        return 0;
    }
    print_response(one_shot());
    return 0;
}
