/*
 * detect probes the three standard streams and TERM once, and the flags it fills decide whether
 * colour, progress and questions are allowed. terminal_columns and confirm talk to the terminal
 * directly.
 */
#include "cli/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/text.hpp"

namespace tarnwick::cli {

Terminal Terminal::detect() {
    Terminal t;
    t.stdin_tty = ::isatty(STDIN_FILENO) == 1;
    t.stdout_tty = ::isatty(STDOUT_FILENO) == 1;
    t.stderr_tty = ::isatty(STDERR_FILENO) == 1;
    const char* term = std::getenv("TERM");
    t.dumb = term != nullptr && std::string_view(term) == "dumb";
    return t;
}

bool Terminal::colour_allowed(bool no_color_flag) const {
    if (no_color_flag || !stdout_tty || dumb) return false;
    const char* no_color = std::getenv("NO_COLOR");
    // NO_COLOR set to an empty string does not turn colour off.
    return no_color == nullptr || *no_color == '\0';
}

int terminal_columns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

bool confirm(std::string_view question) {
    // Standard output is flushed first so that what it already holds appears before the question.
    std::fflush(stdout);
    std::cerr << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        // At end of input, this newline ends the question line, since no answer did.
        std::cerr << '\n';
        return false;
    }
    const auto word = base::ascii_lower(base::trim_whitespace(answer));
    return word == "y" || word == "yes";
}

}  // namespace tarnwick::cli
