// Subsystem ipc/: the wire. Owns the request reader (strict JSON with positioned
// diagnostics), the response writer, the dispatcher below and the daemon (socket, pid file,
// connections, envelopes). Requests flow reader -> dispatcher -> one operation -> response.
// May call: every operation folder (checkpoint, restore, catalogue, insight, memory,
// settings, secrets), security (free-space check) and base; operations never call back.
// Threads: the one-shot run and the daemon are each one thread; the daemon answers one
// request at a time.
//
// The dispatcher: the one place where a decoded request meets the operations. Each
// command calls exactly one operation and becomes one response: a success shape with a
// fixed `result` word, or the command's error code with the operation's failure text
// unchanged. It never fails, writes to no stream and keeps no state between calls.
#pragma once

#include "ipc/protocol.hpp"

namespace tarnwick::ipc {

EngineResponse handle(EngineRequest request);

}  // namespace tarnwick::ipc
