// Process entry of `tarnwick`, the command line for people.
#include <signal.h>

#include "cli/app.hpp"

int main(int argc, char** argv) {
    // A reader that goes away (`tarnwick log | head`) must not kill a restore half-way.
    ::signal(SIGPIPE, SIG_IGN);
    return tarnwick::cli::run(argc, argv);
}
