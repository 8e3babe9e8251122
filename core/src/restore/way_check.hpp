// The way check of the full restore: what the write of one row will meet on its way
// through the tree, judged before anything changes. Belongs to one restore on one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace tarnwick::restore {

namespace fs = std::filesystem;

// What the write of one row will meet on its way, judged as the tree will be once the
// deletions are done: a link at any existing component is refused, a file standing where
// a directory must be made must be due for deletion, and a directory standing at the
// target must vanish with the deletions. The answer is the place the file is staged in:
// how many leading directories of its parent exist and stay, the file system they lie on,
// and whether the first missing directory's place is free now (no file due for deletion
// stands there), so that the missing ones can be made before anything is deleted.
// Directories met on the way are remembered, so rows sharing them look at each only once.
class WayCheck {
public:
    struct Way {
        std::size_t depth = 0;
        dev_t device = 0;
        bool free = true;
    };

    // `doomed`: the relative paths of the files due for deletion. Both must outlive the check.
    WayCheck(const fs::path& root, const std::set<std::string>& doomed) : root_(root), doomed_(doomed) {}

    // `parts`: the target's pieces (`target::pieces`).
    Result<Way> check(const std::vector<std::string_view>& parts);

private:
    struct Seen {
        bool directory = false;  // false: absent, or a file due for deletion
        bool doomed = false;     // a file due for deletion
        dev_t device = 0;
    };
    const fs::path& root_;
    const std::set<std::string>& doomed_;
    std::unordered_map<std::string, Seen> seen_;
    bool root_checked_ = false;
    bool root_is_link_ = false;
    dev_t root_device_ = 0;
};

}  // namespace tarnwick::restore
