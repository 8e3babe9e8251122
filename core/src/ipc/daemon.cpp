#include "ipc/daemon.hpp"

namespace tarnwick::ipc {

Status run_daemon(const std::string&) { return fail("daemon mode is not available in this build yet"); }

}  // namespace tarnwick::ipc
