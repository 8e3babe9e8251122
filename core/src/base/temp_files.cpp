/*
 * Builds a restore's temporary name and reads the writer's pid back out of engine temporary names,
 * parsing from the end because the target part may itself hold dots. writer_gone then says whether
 * that pid still runs.
 */
#include "base/temp_files.hpp"

#include <signal.h>

#include <cerrno>

#include "base/text.hpp"

namespace tarnwick::base::temp_files {
namespace {

constexpr std::string_view kMiddle = ".restore.";
constexpr std::string_view kEnd = ".tmp";

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string restore_name(std::string_view target_name, long pid, std::uint64_t nanos, std::size_t name_max) {
    const std::string_view shown =
        base::is_valid_utf8(target_name) && !target_name.empty() ? target_name : std::string_view("restore");
    const std::string tail =
        std::string(kMiddle) + std::to_string(pid) + "." + std::to_string(nanos) + std::string(kEnd);
    // The extra 1 is for the leading dot. With tail ".restore.1234.5.tmp" (19 bytes) and name_max
    // 255, room is 235 and the whole name is exactly 255 bytes. A name_max too small for the tail
    // leaves room 1.
    const std::size_t room = name_max > tail.size() + 2 ? name_max - tail.size() - 1 : 1;
    std::string out = ".";
    std::string_view kept = cut(shown, room);
    // A cut that backs up to nothing still leaves a target part, for example when room is 1 and
    // the target starts with a multi-byte character.
    if (kept.empty()) kept = "r";
    out.append(kept).append(tail);
    return out;
}

std::optional<long> writer_pid(std::string_view name) {
    if (name.size() < 2 || name.front() != '.' || !name.ends_with(kEnd)) return std::nullopt;
    name.remove_suffix(kEnd.size());
    const auto nanos_dot = name.rfind('.');
    if (nanos_dot == std::string_view::npos || !all_digits(name.substr(nanos_dot + 1))) return std::nullopt;
    name = name.substr(0, nanos_dot);
    const auto pid_dot = name.rfind('.');
    if (pid_dot == std::string_view::npos || pid_dot == 0) return std::nullopt;
    const std::string_view pid = name.substr(pid_dot + 1);
    // At most nine digits keeps std::stol within a long; a pid of zero is refused just below.
    if (!all_digits(pid) || pid.size() > 9) return std::nullopt;
    const long value = std::stol(std::string(pid));
    if (value <= 0) return std::nullopt;
    return value;
}

std::optional<long> restore_writer_pid(std::string_view name) {
    const auto pid = writer_pid(name);
    if (!pid) return std::nullopt;
    // What stands before the pid must be ".restore." after a target part of its own.
    name.remove_suffix(kEnd.size());
    name = name.substr(0, name.rfind('.'));
    name = name.substr(0, name.rfind('.') + 1);
    // ".a.restore.12.34.tmp" is cut to ".a.restore." (11 bytes) and accepted. ".restore.12.34.tmp"
    // leaves ".restore." and is refused, since no target byte follows the leading dot.
    if (!name.ends_with(kMiddle) || name.size() <= kMiddle.size() + 1) return std::nullopt;
    return pid;
}

// Signal 0 only tests for the process; EPERM means it exists, so only ESRCH counts as gone.
bool writer_gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace tarnwick::base::temp_files
