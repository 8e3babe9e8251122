#include "restore/object_writes.hpp"

#include <sys/stat.h>
#include <algorithm>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "checkpoint/create.hpp"
#include "db/schema.hpp"
#include "support/test_support.hpp"

namespace tarnwick::restore::object_writes {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A project whose store holds the objects of `contents`, and their catalogue rows.
struct Stored {
    TempDir dir;
    std::unordered_map<std::string, store::ObjectRow> rows;

    explicit Stored(const std::vector<std::string>& contents) {
        for (std::size_t i = 0; i < contents.size(); ++i) {
            write_file(dir / ("seed/" + std::to_string(i) + (i % 2 ? ".txt" : ".bin")), contents[i]);
        }
        auto created = checkpoint::create::create_with_metadata(dir.path(), "seed", {});
        EXPECT_TRUE(created && !created->unchanged());
        fs::remove_all(dir / "seed");
        std::vector<std::string> hashes;
        for (const auto& c : contents) hashes.push_back(base::blake3_hex(c));
        auto db = db::open_catalogue(dir.path());
        rows = *store::object_rows(*db, hashes);
    }

    Outcome write(const std::vector<std::pair<std::string, std::string>>& files) {
        Options options;
        options.workers = 3;
        return write(files, options);
    }

    Outcome write(const std::vector<std::pair<std::string, std::string>>& files, const Options& options) {
        std::vector<std::string> hashes;
        for (const auto& [path, content] : files) hashes.push_back(base::blake3_hex(content));
        std::vector<ObjectWrite> writes;
        for (std::size_t i = 0; i < files.size(); ++i) {
            writes.push_back({files[i].first, hashes[i], &rows.at(hashes[i])});
        }
        const store::ObjectReader reader(dir.path());
        return write_all(dir.path(), reader, writes, options);
    }

    fs::path object_file(const std::string& content) const {
        return dir / rows.at(base::blake3_hex(content)).storage_path;
    }
};

TEST(ObjectWrites, WritesEveryFileMakingItsDirectoriesAndKeepsReadOnlyTargetsReadOnly) {
    const std::string text(20000, 't');
    Stored s({"plain bytes", text, ""});
    write_file(s.dir / "ro.bin", "old");
    fs::permissions(s.dir / "ro.bin", fs::perms::owner_read);
    const auto outcome = s.write({{"a/b/c.txt", text}, {"ro.bin", "plain bytes"}, {"empty", ""}});
    ASSERT_TRUE(outcome.status) << outcome.status.error();
    EXPECT_EQ(read_file(s.dir / "a/b/c.txt"), text);
    EXPECT_EQ(read_file(s.dir / "ro.bin"), "plain bytes");
    // Replaced by a new file with every write bit cleared, as a read-only target is.
    EXPECT_EQ(fs::status(s.dir / "ro.bin").permissions() &
                  (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
              fs::perms::none);
    EXPECT_NE(fs::status(s.dir / "ro.bin").permissions() & fs::perms::owner_read, fs::perms::none);
    EXPECT_EQ(read_file(s.dir / "empty"), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(s.dir / "a/b"), fs::directory_iterator()), 1);
}

TEST(ObjectWrites, RefusesLinksAndWhatStandsInTheWayWithoutWritingThroughThem) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& root, const fs::path& outside)> prepare;
        std::string message;
    };
    const Case cases[] = {
        {"directory is a link",
         [](const fs::path& root, const fs::path& outside) { fs::create_directory_symlink(outside, root / "a"); },
         "restore path contains symlink"},
        {"ancestor is a link",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directories(outside / "b");
             fs::create_directory_symlink(outside, root / "a");
         },
         "restore path contains symlink"},
        {"target is a link",
         [](const fs::path& root, const fs::path& outside) {
             fs::create_directories(root / "a/b");
             fs::create_symlink(outside / "t.txt", root / "a/b/t.txt");
         },
         "restore path contains symlink"},
        {"a file where a directory belongs",
         [](const fs::path& root, const fs::path&) { write_file(root / "a/b", "a file"); },
         "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stored s({"content"});
        TempDir outside;
        c.prepare(s.dir.path(), outside.path());
        const auto outcome = s.write({{"a/b/t.txt", "content"}});
        ASSERT_FALSE(outcome.status);
        EXPECT_EQ(outcome.status.error(), c.message);
        EXPECT_TRUE(test::tree_contents(outside.path()).empty());
    }
}

// Which write a failure belongs to, for a caller that names the file: the write whose failure
// the outcome carries, however the threads took the writes; none when the failure is no one
// write's. Once one write fails no new one starts, so of two damaged objects either may be
// the one met: each is damaged its own way, and the index must go with its own message.
TEST(ObjectWrites, AFailureTellsWhichWriteItWas) {
    constexpr std::size_t kFiles = 40;  // several chunks, so several threads stage at once
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < kFiles; ++i)
        contents.push_back(test::incompressible(600, static_cast<unsigned>(i + 1)));
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < kFiles; ++i) files.emplace_back("f" + std::to_string(i) + ".bin", contents[i]);
    const auto damage = [](const fs::path& object) {
        fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
        std::string bytes = read_file(object);
        bytes[10] = static_cast<char>(bytes[10] ^ 0x01);
        write_file(object, bytes);
    };
    const auto shorten = [](const fs::path& object) {
        fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
        std::string bytes = read_file(object);
        bytes.pop_back();
        write_file(object, bytes);
    };
    struct Case {
        const char* name;
        std::function<void(Stored&, Options&)> prepare;
        // Each outcome the case allows: the write reported and the failure's text.
        std::vector<std::pair<std::optional<std::size_t>, std::string>> allowed;
    };
    const Case cases[] = {
        {"two damaged objects",
         [&](Stored& s, Options&) {
             shorten(s.object_file(contents[33]));
             damage(s.object_file(contents[17]));
         },
         {{17, "stored backup object does not match its catalogue row: its content differs"},
          {33, "stored backup object does not match its catalogue row: its size differs"}}},
        {"an object file gone, with nobody to ask",
         [&](Stored& s, Options&) { fs::remove(s.object_file(contents[25])); },
         {{25, "backup object file missing"}}},
        {"an object file gone, and the checked way says why",
         [&](Stored& s, Options& options) {
             fs::remove(s.object_file(contents[8]));
             options.find_source = [](std::size_t) -> Result<fs::path> { return fail("no such object"); };
         },
         {{8, "no such object"}}},
        {"the step between fails",
         [](Stored&, Options& options) {
             options.between = [](std::vector<std::string>&) -> Status { return fail("between failed"); };
         },
         {{std::nullopt, "between failed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stored s(contents);
        Options options;
        options.workers = 3;
        c.prepare(s, options);
        const auto outcome = s.write(files, options);
        ASSERT_FALSE(outcome.status);
        const std::pair<std::optional<std::size_t>, std::string> got{outcome.failed_write, outcome.status.error()};
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), got), c.allowed.end())
            << "write " << (got.first ? std::to_string(*got.first) : "none") << ": " << got.second;
        EXPECT_FALSE(fs::exists(s.dir / "f0.bin"));
    }
    Stored s(contents);
    const auto outcome = s.write(files);
    ASSERT_TRUE(outcome.status) << outcome.status.error();
    EXPECT_FALSE(outcome.failed_write);
}

}  // namespace
}  // namespace tarnwick::restore::object_writes
