#include "ipc/daemon_protocol.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {

// Placeholder until the strict reader lands.
Result<EngineRequest> decode_request(std::string_view) { return fail("reader not built"); }
Result<DaemonEnvelope> decode_daemon_envelope(std::string_view) { return fail("reader not built"); }

}  // namespace tarnwick::ipc
