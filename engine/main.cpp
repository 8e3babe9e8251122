// Process entry of tarnwick_engine: daemon mode for `--daemon ... --root <path>`,
// otherwise one request from standard input answered with one line on standard output.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "ipc/daemon.hpp"
#include "ipc/handler.hpp"
#include "ipc/protocol.hpp"
#include "ipc/response_sink.hpp"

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
        auto n = base::read_some(STDIN_FILENO, buffer, sizeof buffer);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        if (too_long) continue;
        if (input.size() + *n > ipc::max_request_bytes) {
            too_long = true;
            std::string().swap(input);
            continue;
        }
        input.append(buffer, *n);
    }
    if (too_long) return fail("request is longer than " + std::to_string(ipc::max_request_bytes) + " bytes");
    if (!base::is_valid_utf8(input)) return fail("stream did not contain valid UTF-8");
    return input;
}

Status write_stdout(std::string_view text) { return base::write_full(STDOUT_FILENO, text); }

// Standard output as the answer's sink; it remembers whether it failed, since nobody is
// listening then and nothing more needs saying.
class StdoutSink final : public ipc::ResponseSink {
public:
    Status write(std::string_view bytes) override {
        if (failed_) return fail("standard output failed earlier");
        auto written = write_stdout(bytes);
        failed_ = !written;
        return written;
    }
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

void print_response(ipc::EngineResponse response) {
    auto encoded = ipc::encode_response(response);
    std::string line = encoded ? std::move(*encoded) : ipc::serialize_failed_line(encoded.error());
    line.push_back('\n');
    (void)write_stdout(line);  // nobody is listening; the exit status stays 0 all the same
}

// The exit status: 0 whatever the request did, 1 only when its answer was cut off after
// part of it had been written (the line is then not valid JSON, and standard error says
// why).
int one_shot() {
    auto input = read_stdin();
    if (!input) {
        print_response(ipc::error_response("STDIN_READ_FAILED", input.error()));
        return 0;
    }
    auto request = ipc::decode_request(*input);
    if (!request) {
        print_response(ipc::error_response("INVALID_JSON", request.error()));
        return 0;
    }
    StdoutSink out;
    auto written = ipc::handle_into(std::move(*request), out);
    (void)out.write("\n");
    if (written || out.failed()) return 0;
    std::string message = written.error() + "\n";
    (void)!::write(STDERR_FILENO, message.data(), message.size());
    return 1;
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
    return one_shot();
}
