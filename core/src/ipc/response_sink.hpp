// Where an answer goes when it is written as it is produced rather than built whole: the
// one-shot process's standard output, or a string. An answer reaches its sink as pieces in
// order; the sink decides how long it may wait for its reader. The other way round, a
// writer that must never wait for its reader (the daemon) pulls the pieces from an
// `AnswerSource` whenever its reader has made room.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarnwick::ipc {

class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    // Takes the next piece of the answer. After a failure the writer stops: nothing more
    // of this answer is written, and the failure is returned to whoever asked for it.
    virtual Status write(std::string_view bytes) = 0;
};

// An answer produced piece by piece on request.
class AnswerSource {
public:
    virtual ~AnswerSource() = default;
    // Every piece has been given out.
    virtual bool done() const = 0;
    // The next piece, in order. After a failure nothing more comes: the answer is cut off
    // where it is, and the failure says why.
    virtual Result<std::string> next() = 0;
};

// Keeps everything it is given.
class StringSink final : public ResponseSink {
public:
    Status write(std::string_view bytes) override {
        text.append(bytes);
        return {};
    }

    std::string text;
};

}  // namespace tarnwick::ipc
