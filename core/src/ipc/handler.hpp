// The dispatcher: the one place where a decoded request meets the operations. Each
// command calls exactly one operation and becomes one response: a success shape with a
// fixed `result` word, or the command's error code with the operation's failure text
// unchanged. It never fails, writes to no stream and keeps no state between calls.
#pragma once

#include "ipc/protocol.hpp"

namespace tarnwick::ipc {

EngineResponse handle(EngineRequest request);

}  // namespace tarnwick::ipc
