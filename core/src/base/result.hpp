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

inline tl::unexpected<std::string> fail(std::string message) {
    return tl::unexpected<std::string>(std::move(message));
}

}  // namespace tarnwick
