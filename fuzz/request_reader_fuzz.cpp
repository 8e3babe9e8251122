// Feeds arbitrary bytes to the request and envelope decoders. Any input must come back as
// a request or a positioned diagnostic: no crash, no hang, no sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "ipc/daemon_protocol.hpp"
#include "ipc/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = tarnwick::ipc::decode_request(text);
    if (!request && request.error().find(" at line ") == std::string::npos) __builtin_trap();
    auto envelope = tarnwick::ipc::decode_daemon_envelope(text);
    if (!envelope && envelope.error().find(" at line ") == std::string::npos) __builtin_trap();
    return 0;
}
