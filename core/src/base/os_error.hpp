// Operating-system failures as the front end sees them: the system's description of the
// error, then " (os error N)".
#pragma once

#include <string>

namespace tarnwick::base {

// "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int errnum);

// os_error_text(errno), read at the moment of the call.
std::string last_os_error();

}  // namespace tarnwick::base
