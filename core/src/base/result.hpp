// Subsystem base/: the helpers every other folder shares and nothing else: results and
// OS error texts, file and directory primitives, the lock file, SQLite RAII, UTC time and
// checkpoint ids, the JSON writer and the strict JSON reader, BLAKE3/SHA-256, NFC text.
// May call: the C++ library, POSIX and the third-party libraries only; never another folder.
// Threads: no shared mutable state; each helper says when a value must stay on one thread.
//
// Results of every operation: a value or one failure text. Nothing throws across module
// boundaries; a failure carries the message the front end will show, unchanged.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace tarnwick {

template <class T>
using Result = tl::expected<T, std::string>;

// Success without a value.
using Status = tl::expected<void, std::string>;

inline tl::unexpected<std::string> fail(std::string message) { return tl::unexpected<std::string>(std::move(message)); }

}  // namespace tarnwick
