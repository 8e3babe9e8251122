// The daemon's line protocol: one request envelope per line, carrying a client-chosen id
// and a payload that is either one of the daemon's own commands or a dispatchable request.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "ipc/protocol.hpp"

namespace tarnwick::ipc {

struct EngineVersion {};
struct Shutdown {};

// A dispatchable payload holds one of the daemon's commands of the request table
// (engine_info, the checkpoint commands, retention, the catalogue tools, project_scan).
using DaemonPayload = std::variant<EngineVersion, Shutdown, EngineRequest>;

struct DaemonEnvelope {
    std::string request_id;
    DaemonPayload payload;
};

// The daemon command names in the order its diagnostics list them.
const std::vector<std::string_view>& daemon_command_names();

// One line (line ending already removed) as an envelope, or the reader's diagnostic.
Result<DaemonEnvelope> decode_daemon_envelope(std::string_view line);

}  // namespace tarnwick::ipc
