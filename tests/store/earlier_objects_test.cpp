// Objects written while only text-like names were compressed stay as they are: a history
// whose older objects of a now-compressed kind are plain, next to new compressed ones,
// restores byte for byte, because readers go by the compression the catalogue records (or
// infer it for an adopted object), never by a file's name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "base/hash.hpp"
#include "checkpoint/create.hpp"
#include "db/schema.hpp"
#include "restore/restore.hpp"
#include "store/store.hpp"
#include "support/checkpoint_rows.hpp"
#include "support/test_support.hpp"

namespace tarnwick::store {
namespace {

using test::read_file;
using test::TempDir;
using test::tree_contents;
using test::write_file;

std::string source(const std::string& name, int lines) {
    std::string out;
    for (int i = 0; i < lines; ++i)
        out += "static int " + name + "_" + std::to_string(i % 13) + "(void) { return 0; }\n";
    return out;
}

std::string create(const fs::path& root) {
    auto created = checkpoint::create::create_with_metadata(root, "m", {});
    if (!created || created->unchanged()) return "";
    return created->created->checkpoint_id;
}

std::string compression_of(Connection& db, const std::string& content) {
    return test::scalar(db, "SELECT compression FROM cas_objects WHERE hash = '" + base::blake3_hex(content) + "'");
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Turns the object of `content` back into what the engine wrote when the name decided:
// the plain bytes, catalogued as "none".
void store_plain_as_before(const fs::path& root, Connection& db, const std::string& content) {
    const std::string hash = base::blake3_hex(content);
    write_file(*object_path(root, hash), content);
    test::exec(db, "UPDATE cas_objects SET compression = 'none', stored_size = size WHERE hash = '" + hash + "'");
}

TEST(EarlierObjects, PlainObjectsOfNowCompressedKindsRestoreNextToNewCompressedOnes) {
    TempDir dir;
    const std::map<std::string, std::string> first = {
        {"include/api.h", source("api", 300)},
        {"src/main.c", source("main", 400)},
        {"README.md", source("readme", 200)},
        {"data.bin", source("data", 100)},
    };
    for (const auto& [path, content] : first) write_file(dir / path, content);
    const std::string old_id = create(dir.path());
    ASSERT_FALSE(old_id.empty());
    auto db = test::open_test_catalogue(dir.path());
    // As the engine stored them before: plain, except the text-like README.md.
    for (const char* path : {"include/api.h", "src/main.c", "data.bin"}) {
        store_plain_as_before(dir.path(), db, first.at(path));
    }
    // And one object left on disk, plain and without a row, by an interrupted run.
    const std::string orphan = source("orphan", 250);
    const fs::path orphan_path = *object_path(dir.path(), base::blake3_hex(orphan));
    write_file(orphan_path, orphan);
    const ino_t orphan_inode = inode_of(orphan_path);

    std::map<std::string, std::string> second = first;
    second["src/main.c"] = source("main2", 500);
    second["src/util.c"] = source("util", 300);
    second["src/orphan.c"] = orphan;
    for (const auto& [path, content] : second) write_file(dir / path, content);
    const std::string new_id = create(dir.path());
    ASSERT_FALSE(new_id.empty());

    // Nothing written before was rewritten; only the new content is compressed.
    EXPECT_EQ(compression_of(db, first.at("include/api.h")), "none");
    EXPECT_EQ(read_file(*object_path(dir.path(), base::blake3_hex(first.at("include/api.h")))),
              first.at("include/api.h"));
    EXPECT_EQ(compression_of(db, first.at("src/main.c")), "none");
    EXPECT_EQ(compression_of(db, second.at("src/main.c")), "zstd");
    EXPECT_EQ(compression_of(db, second.at("src/util.c")), "zstd");
    EXPECT_EQ(compression_of(db, orphan), "none");  // adopted as found
    EXPECT_EQ(inode_of(orphan_path), orphan_inode);

    for (const auto& [id, expected] :
         {std::pair{new_id, second}, std::pair{old_id, first}, std::pair{new_id, second}}) {
        SCOPED_TRACE(id);
        write_file(dir / "src/main.c", "edited since");
        write_file(dir / "later.h", "made later");
        ASSERT_TRUE(restore::restore(dir.path(), id));
        EXPECT_EQ(tree_contents(dir.path()), expected);
    }
}

}  // namespace
}  // namespace tarnwick::store
