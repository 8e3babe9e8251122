#include "cli/pager.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace tarnwick::cli {
namespace {

std::size_t screen_rows() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
}

// The command to page with, or "" for none.
std::string pager_command() {
    const char* pager = std::getenv("PAGER");
    if (pager == nullptr) return "less -FRX";
    const std::string_view chosen(pager);
    if (chosen.empty() || chosen == "cat") return "";
    return std::string(chosen);
}

}  // namespace

PagedOutput::PagedOutput(const Terminal& terminal) : may_page_(terminal.stdout_tty && !terminal.dumb) {
    if (may_page_ && pager_command().empty()) may_page_ = false;
    if (may_page_) rows_ = screen_rows();
}

PagedOutput::~PagedOutput() { finish(); }

void PagedOutput::emit(std::string_view text) {
    if (reader_gone_ || text.empty()) return;
    std::FILE* out = pager_ != nullptr ? pager_ : stdout;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) reader_gone_ = true;
}

void PagedOutput::start_pager() {
    std::fflush(stdout);
    ::setenv("LESS", "FRX", 0);
    // A pager quit before the end closes the pipe: the rest is dropped, not a crash.
    std::signal(SIGPIPE, SIG_IGN);
    pager_ = ::popen(pager_command().c_str(), "w");
    // A pager that cannot start leaves the output on the terminal as it is.
}

void PagedOutput::write(std::string_view text) {
    if (finished_) return;
    if (!may_page_ || pager_ != nullptr) {
        emit(text);
        return;
    }
    held_.append(text);
    lines_ += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // The prompt needs a line of its own.
    if (lines_ + 1 > rows_) {
        start_pager();
        may_page_ = pager_ != nullptr;
        emit(held_);
        held_.clear();
        held_.shrink_to_fit();
    }
}

void PagedOutput::finish() {
    if (finished_) return;
    finished_ = true;
    emit(held_);
    held_.clear();
    if (pager_ != nullptr) {
        ::pclose(pager_);
        pager_ = nullptr;
    } else {
        std::fflush(stdout);
    }
}

}  // namespace tarnwick::cli
