/*
 * Keeps each request token found among the candidate tokens, in request order and once, by exact
 * bytes; either list empty gives an empty result.
 */
#include "insight/score_path.hpp"

#include <string_view>
#include <unordered_set>

namespace tarnwick::insight::score_path {

std::vector<std::string> meaningful_overlap(const std::vector<std::string>& request_tokens,
                                            const std::vector<std::string>& candidate_tokens) {
    std::vector<std::string> matches;
    if (request_tokens.empty() || candidate_tokens.empty()) return matches;
    const std::unordered_set<std::string_view> candidates(candidate_tokens.begin(), candidate_tokens.end());
    std::unordered_set<std::string_view> taken;
    for (const auto& token : request_tokens) {
        // insert(...).second is false for a repeat, so request ["a","b","a"] against candidates
        // ["a"] yields ["a"].
        if (candidates.contains(token) && taken.insert(token).second) matches.push_back(token);
    }
    return matches;
}

}  // namespace tarnwick::insight::score_path
