// Hash syntax, object paths and the link checks of the object store.
#include <sys/stat.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "store/layout.hpp"
#include "store/store.hpp"

namespace tarnwick::store {
namespace {

bool is_hex(char c) {
    const unsigned u = static_cast<unsigned char>(c);
    return u - 48u < 10u || (u | 0x20u) - 97u < 6u;  // 0-9, or a-f in either case
}

// The components of `path` after those of `prefix`, which it must start with.
std::vector<fs::path> components_after(const fs::path& path, const fs::path& prefix) {
    auto rest = path.begin();
    for (const auto& part : prefix) {
        if (part.empty()) continue;
        while (rest != path.end() && rest->empty()) ++rest;
        if (rest != path.end()) ++rest;
    }
    std::vector<fs::path> out;
    for (; rest != path.end(); ++rest) {
        if (!rest->empty()) out.push_back(*rest);
    }
    return out;
}

// A link fails; a missing entry passes.
Status check_not_link(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return S_ISLNK(st.st_mode) ? fail(layout::kSymlinkMessage) : Status{};
    if (errno == ENOENT) return {};
    return fail(base::last_os_error());
}

}  // namespace

Status validate_hash(std::string_view hash) {
    if (hash.size() < 4) return fail("backup object hash is invalid");
    for (char c : hash) {
        if (!is_hex(c)) return fail("backup object hash is invalid");
    }
    return {};
}

Result<fs::path> object_path(const fs::path& root, std::string_view hash) {
    if (hash.size() < 4) return fail("backup object hash is too short");
    // Every object path is formed here: whatever a row holds, the result names a file
    // inside the store, never a shorter path at the system call.
    if (auto valid = validate_hash(hash); !valid) return fail(valid.error());
    if (base::has_nul(root)) return fail(base::os_error_text(EINVAL));
    return layout::store_root(root) / "blake3" / std::string(hash.substr(0, 2)) / std::string(hash.substr(2, 2)) /
           std::string(hash);
}

Status reject_symlink(const fs::path& path) {
    auto st = base::stat_nofollow(path);
    if (!st) return fail(st.error());
    if (S_ISLNK(st->st_mode)) return fail(layout::kSymlinkMessage);
    return {};
}

Status reject_object_store_symlink_ancestry(const fs::path& root, const fs::path& path) {
    const fs::path store = layout::store_root(root);
    if (!base::path_starts_with(path, store)) return fail("backup object path escaped object store");
    if (auto own = check_not_link(store); !own) return own;
    fs::path current = store;
    for (const auto& part : components_after(path, store)) {
        current /= part;
        if (auto level = check_not_link(current); !level) return level;
    }
    return {};
}

Result<std::string> root_relative_path(const fs::path& root, const fs::path& path) {
    if (!base::path_starts_with(path, root)) return fail("path is not under the project root");
    std::string out;
    for (const auto& part : components_after(path, root)) {
        if (!out.empty()) out.push_back('/');
        out += base::utf8_lossy(part.native());
    }
    return out;
}

}  // namespace tarnwick::store
