// Answers to the daemon's request envelopes: the daemon's own commands, the root check in
// front of the dispatcher, and the response line. Nothing here touches a socket; every
// function maps one decoded line to one answer (the dispatcher aside), handed back as text
// (with a source for the rest of a long line) or written into a sink, and none of them
// fails in a way that stops the daemon.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "ipc/daemon_protocol.hpp"
#include "ipc/protocol.hpp"
#include "ipc/response_sink.hpp"

namespace tarnwick::ipc {

// The engine's version text, answered to `engine_version`.
inline constexpr std::string_view engine_version_text = "2.2.17";

// A handled envelope: `result` names what answered it; the payload is the dispatcher's
// response (its own error responses included), or none.
struct DaemonSuccess {
    std::string result;
    std::optional<EngineResponse> payload;
};

// A daemon-level refusal; the dispatcher never saw the request.
struct DaemonError {
    std::string code, message;
};

using DaemonResponse = std::variant<DaemonSuccess, DaemonError>;

struct DaemonResponseEnvelope {
    std::string request_id;
    DaemonResponse response;
};

// Success when both paths name the same directory. Each side is canonicalized when it can
// be and taken as written when it cannot; the comparison then ignores repeated
// separators, `.` components and a trailing separator, but not case.
Status validate_request_root(const std::filesystem::path& daemon_root, const std::string& request_root);

// What answers the requests that pass the root check: the dispatcher (`handle`) when
// empty, or the daemon's own answerer in front of it (daemon_watch.hpp).
using Dispatch = std::function<EngineResponse(EngineRequest)>;

// `daemon_root` is the daemon's canonical root. Requests keep their root exactly as the
// client wrote it when they reach the dispatcher.
DaemonResponseEnvelope handle_envelope(const std::filesystem::path& daemon_root, DaemonEnvelope envelope,
                                       const Dispatch& dispatch = {});

// The response line without its line feed. Never fails: an encoding fault yields the
// SERIALIZE_FAILED line instead.
std::string serialize_response(const DaemonResponseEnvelope& envelope);

// One request line (terminators already removed, not empty) answered as one whole line,
// line feed included; the bytes are those of `serialize_response` of the answer. The
// listing's line (a dispatched `checkpoint_list` whose root matches) is produced while the
// catalogue is read, in many pieces: `text` holds its start and `rest` gives out the
// remainder, piece by piece, as its reader makes room. Every other line is `text` alone.
struct PreparedLine {
    std::string text;
    std::unique_ptr<AnswerSource> rest;
    // The daemon must stop once the line is out.
    bool shutdown = false;
};
PreparedLine prepare_answer_line(const std::filesystem::path& daemon_root, std::string_view line,
                                 const Dispatch& dispatch = {});

// The same line written into `sink`, all its pieces in order.
struct WrittenLine {
    // Failure: the line could not be written whole (see `handle_into`).
    Status written;
    // The daemon must stop once the line is out.
    bool shutdown = false;
    // The line was written in pieces.
    bool streamed = false;
};
WrittenLine write_answer_line(const std::filesystem::path& daemon_root, std::string_view line, ResponseSink& sink);

// The same answer as text, without its line feed.
struct LineAnswer {
    std::string text;
    bool shutdown = false;
};
LineAnswer answer_line(const std::filesystem::path& daemon_root, std::string_view line);

}  // namespace tarnwick::ipc
