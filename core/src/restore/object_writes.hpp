// The fast way the full restore writes many object-store files at once: spread over a
// few threads, every target's directory opened from the project root with no symbolic
// link followed at any level (made where missing), the object's content copied into an
// exclusively created temporary file beside the target and checked there, then renamed
// onto the target. A read-only target is replaced by a read-only file. No catalogue
// access: the objects' rows come with the writes. Each file is written whole or not at
// all; a failure stops the threads from starting further files, and files written before
// it keep their new content.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/progress.hpp"
#include "base/result.hpp"
#include "store/store.hpp"

namespace tarnwick::restore::object_writes {

namespace fs = std::filesystem;

struct ObjectWrite {
    std::string_view relative_path;  // clean: no empty, `.` or `..` component, not absolute
    std::string_view hash;
    const store::ObjectRow* object = nullptr;
};

// Whether `relative_path` can take the fast way: a plain relative path whose pieces are
// neither empty nor `.` nor `..` and hold no NUL.
bool is_clean(std::string_view relative_path);

struct Outcome {
    Status status;                           // the failure of the first failed write in list order
    std::vector<std::size_t> not_found;      // writes whose object could not be opened the fast way
};

// Writes every entry of `writes` (distinct paths) below `root`; `progress` hears of every
// file written, from the threads.
Outcome write_all(const fs::path& root, const store::ObjectReader& reader, const std::vector<ObjectWrite>& writes,
                  std::size_t workers, base::Progress* progress = nullptr);

}  // namespace tarnwick::restore::object_writes
