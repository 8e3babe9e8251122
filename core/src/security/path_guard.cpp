#include "security/path_guard.hpp"

namespace tarnwick::security {

std::optional<std::filesystem::path> resolve_under(const std::filesystem::path& base, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    if (base.native().find('\0') != std::string::npos) return std::nullopt;
    if (!relative.empty()) {
        if (relative[0] == '/') return std::nullopt;
        if (relative.size() >= 2 && relative[0] == '\\' && relative[1] == '\\') return std::nullopt;
        if (relative.size() >= 2 && relative[1] == ':') return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        if (relative.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    // On POSIX the remaining platform checks (absolute path, parent components, prefixes)
    // are covered by the tests above: a path is absolute only with a leading `/`, and a
    // `..` component is a `..` piece.
    return base / std::filesystem::path(relative);
}

}  // namespace tarnwick::security
