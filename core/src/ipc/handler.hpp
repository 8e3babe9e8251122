// Subsystem ipc/: the wire. Owns the request reader (strict JSON with positioned
// diagnostics), the response writer, the dispatcher below and the daemon (socket, pid file,
// connections, envelopes). Requests flow reader -> dispatcher -> one operation -> response.
// May call: every operation folder (checkpoint, restore, catalogue, insight, memory,
// settings, secrets), security (free-space check) and base; operations never call back.
// Threads: the one-shot run and the daemon are each one thread; the daemon runs one
// request at a time, though a listing's answer may be produced over many rounds of its
// loop, between other clients' requests.
//
// The dispatcher: the one place where a decoded request meets the operations, through
// the command table's handler for each command (command_answers.hpp). Each command calls
// exactly one operation and becomes one response: a success shape with a
// fixed `result` word, or the command's error code with the operation's failure text
// unchanged. `handle` never fails and writes to no stream; `handle_into` writes the same
// answer, encoded, into a sink, the listing while it is read. Neither keeps state between
// calls; both run on the caller's thread.
#pragma once

#include "base/result.hpp"
#include "ipc/protocol.hpp"
#include "ipc/response_sink.hpp"

namespace tarnwick::ipc {

EngineResponse handle(EngineRequest request);

// True for the requests whose answer `handle_into` writes while it is produced (the
// listing); every other answer goes to the sink in one piece.
bool is_streamed(const EngineRequest& request);

// Writes the encoded answer to `request` into `sink`, byte for byte what
// `encode_response(handle(request))` gives (or its fallback line), without a line feed.
// Fails when the answer could not be written whole: with the sink's failure, or when the
// listing failed after part of its answer had left (see streamed_listing.hpp).
Status handle_into(EngineRequest request, ResponseSink& sink);

}  // namespace tarnwick::ipc
