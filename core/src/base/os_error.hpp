// Operating-system failures as the front end sees them: the system's description of the
// error, then " (os error N)". The bare text is what the engine's answers carry; the
// command line and the engine's own notes, which a person reads without the request at
// hand, say which step failed on which path as well.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::base {

// "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int errnum);

// os_error_text(errno), read at the moment of the call.
std::string last_os_error();

// "<operation> <path>: <os_error_text(errnum)>", such as
// "cannot create /p/.tarnwick/x: File exists (os error 17)". Bytes of the path that are not
// UTF-8 are shown as U+FFFD.
std::string os_failure(std::string_view operation, const std::filesystem::path& path, int errnum);
// The same for errno, read before anything else runs.
std::string os_failure(std::string_view operation, const std::filesystem::path& path);
// "<operation>: <last_os_error()>", for a call that has no path (a pipe, a poll).
std::string os_failure(std::string_view operation);
// "<operation> <path>: <error>", for the bare failure text a shared helper returned.
std::string failure_at(std::string_view operation, const std::filesystem::path& path, std::string_view error);

}  // namespace tarnwick::base
