// Path scoring helpers. meaningful_overlap answers which tokens of a request also occur
// among a candidate path's tokens; tokens come ready-made and are compared as exact byte
// strings. Pure, cannot fail, thread-safe.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::insight::score_path {

// The request tokens that occur among the candidate tokens, in request order, each once.
std::vector<std::string> meaningful_overlap(const std::vector<std::string>& request_tokens,
                                            const std::vector<std::string>& candidate_tokens);

}  // namespace tarnwick::insight::score_path
