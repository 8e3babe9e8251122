// Catalogued objects whose file is not in the store, as `tarnwick db check` reports them:
// one metadata call per object at its layout path. Those no checkpoint uses are harmless
// (a sweep stopped between file and row under an earlier engine; the next creation of that
// content writes the file again); those still used mean checkpoints that cannot be
// restored whole.
#include <fcntl.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "store/layout.hpp"
#include "store/store.hpp"

namespace tarnwick::store {

Result<MissingObjects> missing_objects(const fs::path& root, Connection& db) {
    MissingObjects out;
    const base::UniqueFd objects(
        ::open((layout::store_root(root) / "blake3").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    auto stmt = db.prepare("SELECT hash, ref_count > 0 FROM cas_objects");
    if (!stmt) return fail(stmt.error());
    std::string relative;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto hash = stmt->text_view(0);
        if (!hash) return fail(hash.error());
        auto used = stmt->integer(1);
        if (!used) return fail(used.error());
        ++out.checked;
        bool present = false;
        if (objects.valid() && validate_hash(*hash)) {
            relative.assign(hash->substr(0, 2)).append("/").append(hash->substr(2, 2)).append("/").append(*hash);
            struct stat st {};
            present = ::fstatat(objects.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        }
        if (present) continue;
        ++(*used != 0 ? out.used : out.unused);
    }
    return out;
}

}  // namespace tarnwick::store
