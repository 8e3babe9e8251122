// Where an answer goes when it is written as it is produced rather than built whole: the
// one-shot process's standard output, a daemon connection, or a string. An answer reaches
// its sink as pieces in order; the sink decides how long it may wait for its reader.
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
