/*
 * Formats operating-system errors as the system's message plus " (os error N)", and optionally
 * prefixes that with an operation and a path. os_error_text is the base the other functions build
 * on.
 */
#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace tarnwick::base {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    // Falls back to a fixed text if strerror_r yields no string.
    std::string out = text != nullptr ? text : "Unknown error";
    out += " (os error ";
    out += std::to_string(errnum);
    out += ')';
    return out;
}

std::string last_os_error() { return os_error_text(errno); }

std::string failure_at(std::string_view operation, const std::filesystem::path& path, std::string_view error) {
    // The path is shown lossily, so the message stays UTF-8 even for non-UTF-8 file names.
    const std::string shown = utf8_lossy(path.native());
    std::string out;
    // The three extra bytes are the space, the colon and the space that follow.
    out.reserve(operation.size() + shown.size() + error.size() + 3);
    out.append(operation).append(" ").append(shown).append(": ").append(error);
    return out;
}

std::string os_failure(std::string_view operation, const std::filesystem::path& path, int errnum) {
    return failure_at(operation, path, os_error_text(errnum));
}

std::string os_failure(std::string_view operation, const std::filesystem::path& path) {
    return os_failure(operation, path, errno);
}

std::string os_failure(std::string_view operation) {
    // errno is copied first, so nothing called afterwards can change the value that is reported.
    const int errnum = errno;
    const std::string text = os_error_text(errnum);
    std::string out;
    out.reserve(operation.size() + text.size() + 2);
    out.append(operation).append(": ").append(text);
    return out;
}

}  // namespace tarnwick::base
