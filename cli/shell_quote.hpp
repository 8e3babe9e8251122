// Text written into a POSIX shell script as one word, whatever it holds: the hook the
// command line installs and the completion scripts it prints both carry paths and names
// from outside. Pure, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::cli {

// A single-quoted word: a quote inside becomes '\'' (close, escaped quote, reopen).
inline std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace tarnwick::cli
