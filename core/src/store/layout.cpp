#include "store/layout.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/fs.hpp"
#include "base/os_error.hpp"

namespace tarnwick::store::layout {
namespace {

// One level of the walk: fine when it is a directory, made when missing.
Status ensure_level(const fs::path& path) {
    struct stat st {};
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) return fail(kSymlinkMessage);
            if (!S_ISDIR(st.st_mode)) return fail(base::os_error_text(ENOTDIR));
            return {};
        }
        if (errno != ENOENT) return fail(base::last_os_error());
        if (::mkdir(path.c_str(), 0777) == 0) return {};
        // Another writer may have made it meanwhile; look again once.
        if (errno != EEXIST) return fail(base::last_os_error());
    }
    return fail(base::os_error_text(EEXIST));
}

}  // namespace

fs::path store_root(const fs::path& root) { return root / ".tarnwick" / "rust_objects"; }

Status ensure_object_dir(const fs::path& root, const fs::path& directory) {
    const fs::path store = store_root(root);
    if (!base::path_starts_with(directory, store)) return fail("backup object path escaped object store");
    if (auto made = base::create_dir_all(store.parent_path()); !made) return made;
    if (auto made = ensure_level(store); !made) return made;
    fs::path current = store;
    // Step past the store root's components (the prefix test above matched them).
    auto rest = directory.begin();
    for (const auto& part : store) {
        if (part.empty()) continue;
        while (rest != directory.end() && rest->empty()) ++rest;
        if (rest != directory.end()) ++rest;
    }
    for (; rest != directory.end(); ++rest) {
        if (rest->empty()) continue;
        current /= *rest;
        if (auto made = ensure_level(current); !made) return made;
    }
    return {};
}

}  // namespace tarnwick::store::layout
