// User-facing texts that the read-only catalogue tools (viewer and graph summary) share.
// The front end shows them as they stand, so they are fixed byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::catalogue::texts {

inline constexpr std::string_view kNoCatalogue = "Rust backup DB가 아직 없어요. 백업을 먼저 만들어 주세요.";

// The query_only pragma is a second guard on top of the read-only connection; when it
// cannot be applied the tools go on and say so.
inline std::string query_only_failed(std::string_view error) {
    return std::string("query_only pragma를 적용하지 못했지만 read-only connection으로 계속 표시합니다: ") +
           std::string(error);
}

}  // namespace tarnwick::catalogue::texts
