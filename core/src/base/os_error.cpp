#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace tarnwick::base {

std::string os_error_text(int errnum) {
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    std::string out = text != nullptr ? text : "Unknown error";
    out += " (os error ";
    out += std::to_string(errnum);
    out += ')';
    return out;
}

std::string last_os_error() { return os_error_text(errno); }

}  // namespace tarnwick::base
