// Long output for a person at a terminal goes through a pager: `$PAGER` (none when it is
// set empty or to "cat"), else `less -FRX`, with LESS=FRX given to a pager that finds no
// LESS of its own, so colours pass and short output does not clear the screen. Output is
// held back only until it is longer than the screen, then the pager starts and gets it
// all; shorter output is written as it stands. Never through a pipe or into a file. A
// reader that quits early is no failure: what remains is dropped. One thread.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/terminal.hpp"

namespace tarnwick::cli {

class PagedOutput {
public:
    // Pages only when standard output is a terminal (and not a dumb one).
    explicit PagedOutput(const Terminal& terminal);
    ~PagedOutput();
    PagedOutput(const PagedOutput&) = delete;
    PagedOutput& operator=(const PagedOutput&) = delete;

    void write(std::string_view text);
    // Writes what is held back, or waits for the pager to end.
    void finish();

private:
    void start_pager();
    void emit(std::string_view text);

    bool may_page_ = false;
    bool finished_ = false;
    std::size_t rows_ = 0;
    std::size_t lines_ = 0;
    std::string held_;
    std::FILE* pager_ = nullptr;
    bool reader_gone_ = false;
};

}  // namespace tarnwick::cli
