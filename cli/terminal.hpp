// What the standard streams are connected to, and what that allows: colour on standard
// output, a progress bar and questions on the terminal. Colour and progress are never
// sent to a pipe or a file, nor to a terminal that says it cannot take them (TERM=dumb);
// NO_COLOR in the environment turns colour off as --no-color does.
#pragma once

#include <string_view>

namespace tarnwick::cli {

struct Terminal {
    bool stdin_tty = false;
    bool stdout_tty = false;
    bool stderr_tty = false;
    bool dumb = false;  // TERM is "dumb"

    static Terminal detect();

    bool colour_allowed(bool no_color_flag) const;
    // A progress bar on standard error.
    bool progress_allowed() const { return stderr_tty && !dumb; }
    // Questions are asked on standard error and answered on standard input.
    bool can_ask() const { return stdin_tty && stderr_tty; }
};

// Columns of the terminal on `fd`, or 80 when it cannot be told.
int terminal_columns(int fd);

// Asks on standard error and reads one line from standard input; true only for "y" or
// "yes" in any case. End of input counts as no.
bool confirm(std::string_view question);

}  // namespace tarnwick::cli
