/*
 * Routes the command line's output: errors and warnings go to standard error as one prefixed line,
 * and engine answers go to standard output as one encoded line. Every stderr writer flushes
 * standard output first, so earlier results appear before the message. The int-returning functions
 * turn a message or an answer into the exit status the caller returns.
 */
#include "cli/output.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "cli/context.hpp"
#include "cli/format.hpp"

namespace tarnwick::cli {

void print_error(std::string_view message) {
    // Flushing first keeps text already buffered for standard output ahead of this line when both
    // streams reach the same terminal.
    std::fflush(stdout);
    fmt::print(stderr, "error: {}\n", format::display(message));
}

int failure(std::string_view message) {
    print_error(message);
    return kExitFailure;
}

int usage_error(std::string_view message) {
    print_error(message);
    return kExitUsage;
}

std::string where_failed(std::string_view operation, const std::filesystem::path& path, std::string_view message) {
    // Bare means it ends in ')', holds " (os error " and has no ": " anywhere; any ": " shows that
    // context is already in front, so such text is returned unchanged.
    const bool bare = message.ends_with(')') && message.find(" (os error ") != std::string_view::npos &&
                      message.find(": ") == std::string_view::npos;
    return bare ? base::failure_at(operation, path, message) : std::string(message);
}

void print_warning(std::string_view message) {
    std::fflush(stdout);
    fmt::print(stderr, "warning: {}\n", format::display(message));
}

const ipc::ErrorResponse* error_of(const ipc::EngineResponse& response) {
    return std::get_if<ipc::ErrorResponse>(&response);
}

int print_engine_response(const ipc::EngineResponse& response) {
    auto encoded = ipc::encode_response(response);
    // When the answer cannot be encoded, a line describing that failure is written instead, so
    // standard output still gets exactly one line.
    std::string line = encoded ? std::move(*encoded) : ipc::serialize_failed_line(encoded.error());
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // An error answer is checked before the encoding result, so it yields a failure even when it
    // was encoded.
    if (const auto* error = error_of(response)) {
        print_error(error->message);
        return kExitFailure;
    }
    if (!encoded) return kExitFailure;
    return kExitOk;
}

}  // namespace tarnwick::cli
