/*
 * Tests the content-addressed object store, which writes each object under
 * .tarnwick/rust_objects/blake3/xx/yy/<hash>, compressed with zstd when the content shrinks and
 * plain otherwise, and records it in the cas_objects table with a reference count. Each test gets
 * a fresh project directory and catalogue from the CasTest fixture. Objects are stored through
 * store_object, or through the lower-level ObjectWriter path (write or stage/place/adopt, then
 * catalogue_written_object), and each result is checked against its row, the file on disk and a
 * verified restore. Other tests cover links and paths leaving the store, hash syntax, reference
 * counts, pruning of unreferenced objects, streaming zstd checks and concurrent writers of one
 * object.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <functional>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "db/schema.hpp"
#include "support/test_support.hpp"

namespace tarnwick::store {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Builds highly compressible text of exactly `size` bytes by repeating a line numbered by the
// current length modulo 97. The first line is "def function_0(): return 42\n" (28 bytes), so the
// next is numbered 28. The output is deterministic, so a case can recompute its hash.
std::string repetitive(std::size_t size) {
    std::string out;
    while (out.size() < size) out += "def function_" + std::to_string(out.size() % 97) + "(): return 42\n";
    // Cuts the last line mid-way so the length is exact, which the cases ending on 65536-byte
    // multiples rely on.
    out.resize(size);
    return out;
}

// Seeded generator keeps each call reproducible; the low 8 bits of each draw give bytes that zstd
// cannot shrink. Cases use different seeds, or different suffixes, so that no two of them share
// content.
std::string random_bytes(std::size_t size, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// Sorted so listings compare equal regardless of directory order; directory_iterator throws if
// `dir` does not exist, which fails the test.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every test gets its own temporary project and catalogue, so objects and rows from one test never
// reach another.
class CasTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The .tarnwick directory is made before the catalogue is opened; later tests find the
        // catalogue file at .tarnwick/tarnwick.db.
        fs::create_directories(dir / ".tarnwick");
        auto opened = db::open_catalogue(root());
        // An ASSERT in SetUp stops the test before its body runs when the catalogue cannot be
        // opened.
        ASSERT_TRUE(opened.has_value()) << opened.error();
        db = std::move(*opened);
    }

    const fs::path& root() const { return dir.path(); }

    // Writes `content` to `name` in the project and stores it.
    Result<CasObject> store(const std::string& name, const std::string& content) {
        write_file(dir / name, content);
        // The hash and size come from the in-memory content, so the store's own read of the file
        // must agree with both.
        return store_object(root(), db, dir / name, base::blake3_hex(content), content.size());
    }

    // Returns one column of the row for `hash` as text: "<no row>" when there is none, "NULL" for
    // a null, an integer as decimal digits, and anything else through text(). The column name is
    // spliced into the query; the hash is bound as a parameter.
    std::string column(const std::string& hash, const std::string& name) {
        auto stmt = db.prepare("SELECT " + name + " FROM cas_objects WHERE hash = ?");
        EXPECT_TRUE(stmt->bind_text(1, hash));
        auto row = stmt->step();
        // A failed step and an absent row both give "<no row>", which tests use to check that a
        // row was never written or was deleted.
        if (!row || !*row) return "<no row>";
        if (stmt->is_null(0)) return "NULL";
        // Type code 1 is read as an integer so that counts and sizes compare as plain numbers.
        if (stmt->column_type(0) == 1) return std::to_string(*stmt->integer(0));
        return *stmt->text(0);
    }

    // Counts every row; tests use it to check deduplication (one row for two stores) and that
    // failed stores add none.
    std::int64_t row_count() {
        auto stmt = db.prepare("SELECT count(*) FROM cas_objects");
        EXPECT_TRUE(*stmt->step());
        return *stmt->integer(0);
    }

    // Members are destroyed in reverse order, so db is closed before dir is destroyed.
    TempDir dir;
    Connection db;
};

struct CompressionCase {
    const char* name;
    std::string content;
    // Expected value of the catalogue's compression column: "zstd" or "none".
    const char* compression;
};

TEST_F(CasTest, StoresEachKindOfContentVerifiedAndRestorable) {
    // Each content differs, by length or by a trailing letter, because every case expects a fresh
    // object with reference count 1; a repeated content would be deduplicated and reach count 2.
    const CompressionCase cases[] = {
        {"empty.json", "", "none"},
        {"short.json", "{}", "none"},  // the zstd frame is longer than the content
        {"short.h", "int x;", "none"},
        {"notes.Md", repetitive(10000), "zstd"},
        {"tool.PY", repetitive(5000) + "x", "zstd"},
        // Content decides, whatever the name: any kind that shrinks is compressed.
        {".json", repetitive(4000) + "y", "zstd"},
        {"data.bin", repetitive(4000) + "z", "zstd"},
        {"Makefile", repetitive(3000) + "w", "zstd"},
        {"big.c", repetitive(1000000) + "v", "zstd"},     // probed, then compressed whole
        {"noise.txt", random_bytes(40000, 1), "none"},    // one buffer, not smaller
        {"noise2.txt", random_bytes(300000, 2), "none"},  // several buffers, given up early
        {"noise.o", random_bytes(40000, 4), "none"},      // one buffer: compressed whole, not smaller
        {"noise2.o", random_bytes(300000, 5), "none"},    // the first block says it will not shrink
        {"large.csv", repetitive(1000000), "zstd"},       // compressed output spans several writes
        // Content ending exactly at a read-back buffer boundary.
        {"one_buffer.txt", repetitive(65536), "zstd"},
        {"two_buffers.txt", repetitive(131072), "zstd"},
        {"three_buffers.rs", repetitive(196608), "zstd"},
        {"two_buffers.c", repetitive(131072) + "u", "zstd"},
        {"mixed.json", repetitive(200000) + random_bytes(300000, 3), "zstd"},
        {"mixed.bin", repetitive(200000) + random_bytes(300000, 6), "zstd"},
        // The text kinds are compressed whole; other kinds are judged by their first block,
        // so text behind a first block of noise is stored plain there.
        {"noise_then_text.txt", random_bytes(65536, 7) + repetitive(400000), "zstd"},
        {"noise_then_text.dat", random_bytes(65536, 7) + repetitive(400000) + "t", "none"},
        // Already-compressed formats, known by name or by their first bytes, are not tried.
        {"picture.PNG", repetitive(20000) + "s", "none"},
        {"bundle.tar.gz", repetitive(20000) + "r", "none"},
        {"unnamed_archive", std::string("PK\x03\x04", 4) + repetitive(20000), "none"},
        {"unnamed_movie",
         std::string("\0\0\0\x18"
                     "ftypmp42",
                     12) +
             repetitive(200000),
         "none"},
    };
    // All cases share one catalogue and store, so objects accumulate across iterations.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Computed independently of the store, so the stored hash is checked rather than echoed.
        const std::string hash = base::blake3_hex(c.content);
        auto object = store(c.name, c.content);
        ASSERT_TRUE(object.has_value()) << object.error();
        EXPECT_EQ(object->hash, hash);
        // The path is relative to the root and nests two levels by the first four hex digits: a
        // hash beginning "abcd" lands in blake3/ab/cd/<hash>.
        EXPECT_EQ(object->storage_path,
                  ".tarnwick/rust_objects/blake3/" + hash.substr(0, 2) + "/" + hash.substr(2, 2) + "/" + hash);
        EXPECT_EQ(object->size, c.content.size());
        EXPECT_EQ(object->ref_count, 1u);
        // Compression is decided by the store; this compares its choice with the case's
        // expectation.
        EXPECT_EQ(column(hash, "compression"), c.compression);
        EXPECT_EQ(column(hash, "hash_algo") + "," + column(hash, "backend"), "blake3,local");

        const fs::path file = dir / object->storage_path;
        // stored_size must equal the bytes on disk, compressed or not.
        EXPECT_EQ(fs::file_size(file), object->stored_size);
        // Compressed bytes cannot be compared directly, so only shrinking is checked here; plain
        // objects must match the source byte for byte.
        if (std::string(c.compression) == "zstd") {
            EXPECT_LT(object->stored_size, c.content.size());
        } else {
            EXPECT_EQ(read_file(file), c.content);
        }
        // Only the object itself is left in its directory.
        EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{hash});

        // Reads the object back, decoding zstd when the row says so, and checks both size and
        // hash.
        EXPECT_TRUE(verify_file_content(file, hash, c.content.size(), c.compression));
        const fs::path target = dir / "restored" / c.name;
        // Some names sit directly in "restored", so only its directory needs creating before the
        // restore.
        fs::create_directories(target.parent_path());
        auto restored = restore_object_to(root(), db, hash, target);
        ASSERT_TRUE(restored.has_value()) << restored.error();
        EXPECT_EQ(read_file(target), c.content);
    }
}

// A second store of the same content under another name must reuse the object: the count rises and
// the file is left alone.
TEST_F(CasTest, SameContentTwiceIsOneObjectWithTwoReferences) {
    const std::string content = repetitive(3000);
    auto first = store("a.txt", content);
    ASSERT_TRUE(first.has_value()) << first.error();
    const fs::path file = dir / first->storage_path;
    // Zero-initialised so the stat result is the only data compared.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    auto second = store("b/other.txt", content);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->ref_count, 2u);
    EXPECT_EQ(second->stored_size, first->stored_size);
    EXPECT_EQ(row_count(), 1);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Replacing the file, for example by renaming a new copy over it, would give a new inode.
    EXPECT_EQ(after.st_ino, before.st_ino);  // not written again
}

// store_object is given the hash and size of `original` while the file on disk holds something
// else; no object, temporary file or row may result.
TEST_F(CasTest, ContentChangedSinceHashingNeverReachesTheHashPath) {
    const std::string original = repetitive(5000);
    const std::string hash = base::blake3_hex(original);
    struct Case {
        const char* name;
        std::string now;
        const char* message;
    };
    // A length change is reported as "changed"; same-length edits (the first three bytes replaced)
    // surface as a hash mismatch. Both text and binary names are tried, and "emptied" covers a
    // zero-length file.
    const Case cases[] = {
        {"grown.txt", original + "more", "backup object changed while being stored"},
        {"same_size.txt", std::string(original).replace(0, 3, "XYZ"), "backup object hash mismatch while being stored"},
        {"same_size.bin", std::string(original).replace(0, 3, "XYZ"), "backup object hash mismatch while being stored"},
        {"emptied.bin", "", "backup object changed while being stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.now);
        // The stale size and hash are passed on purpose, as if the file changed after it was
        // hashed.
        auto object = store_object(root(), db, dir / c.name, hash, original.size());
        ASSERT_FALSE(object.has_value());
        EXPECT_EQ(object.error(), c.message);
        // object_path derives the path from the hash alone, so it is valid even though nothing was
        // stored.
        auto path = object_path(root(), hash);
        EXPECT_FALSE(fs::exists(*path));
        // The hash directories must exist and be empty: no partial object or temporary file
        // remains.
        EXPECT_TRUE(names_in(path->parent_path()).empty());
        EXPECT_EQ(row_count(), 0);
    }
}

// An object file without a row, as left by a run that wrote it and never committed, is taken over
// by store_object with the compression found in the file.
TEST_F(CasTest, OrphanObjectsAreAdoptedWithTheirCompression) {
    for (const auto& [name, content, compression] :
         {CompressionCase{"orphan.md", repetitive(8000), "zstd"}, CompressionCase{"orphan.bin", "plain", "none"}}) {
        SCOPED_TRACE(name);
        write_file(dir / name, content);
        const std::string hash = base::blake3_hex(content);
        auto path = object_path(root(), hash);
        // The hash directories are made here because write_object_if_missing is handed the final
        // path directly.
        fs::create_directories(path->parent_path());
        // As left by a run that wrote the object but never committed its row.
        auto written = write_object_if_missing(dir / name, *path, hash, content.size());
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(written->compression, compression);
        EXPECT_EQ(column(hash, "hash"), "<no row>");

        // Adoption gives the first reference, so the count starts at 1 rather than 2.
        auto adopted = store_object(root(), db, dir / name, hash, content.size());
        ASSERT_TRUE(adopted.has_value()) << adopted.error();
        EXPECT_EQ(adopted->ref_count, 1u);
        // The adopted size is taken from the existing file.
        EXPECT_EQ(adopted->stored_size, fs::file_size(*path));
        EXPECT_EQ(column(hash, "compression"), compression);
    }
}

// A file at the hash path is not trusted by its name: content that does not hash to that name is
// replaced by the verified source.
TEST_F(CasTest, AForeignFileAtAHashPathIsReplacedByTheVerifiedObject) {
    const std::string content = "real content";
    const std::string hash = base::blake3_hex(content);
    write_file(dir / "real.txt", content);
    auto path = object_path(root(), hash);
    write_file(*path, "something else");
    auto object = store_object(root(), db, dir / "real.txt", hash, content.size());
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(read_file(*path), content);
    EXPECT_EQ(row_count(), 1);
}

// Between writer->write and cataloguing, the object is deleted; catalogue_written_object writes it
// again from the source rather than recording a missing file.
TEST_F(CasTest, AWrittenObjectGoneBeforeItsRowIsWrittenAgain) {
    const std::string content = "written, then taken by a sweep of leftovers";
    const std::string hash = base::blake3_hex(content);
    write_file(dir / "a.txt", content);
    auto writer = ObjectWriter::open(root());
    ASSERT_TRUE(writer.has_value()) << writer.error();
    auto written = writer->write(dir / "a.txt", hash, content.size());
    ASSERT_TRUE(written.has_value()) << written.error();
    fs::remove(*object_path(root(), hash));
    // The write result carries the compression and stored size that the row will record.
    auto row = catalogue_written_object(root(), db, dir / "a.txt", hash, content.size(), *written);
    ASSERT_TRUE(row.has_value()) << row.error();
    EXPECT_EQ(read_file(*object_path(root(), hash)), content);
    EXPECT_EQ(row_count(), 1);
}

// A link standing at the object's name is replaced by a regular file, and resolve_object then
// accepts the path.
TEST_F(CasTest, ALinkAtAHashPathIsReplacedByAVerifiedObject) {
    const std::string content = "linked content";
    const std::string hash = base::blake3_hex(content);
    write_file(dir / "outside.bin", content);
    auto path = object_path(root(), hash);
    fs::create_directories(path->parent_path());
    fs::create_symlink(dir / "outside.bin", *path);
    auto object = store("src.bin", content);
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_FALSE(fs::is_symlink(*path));
    EXPECT_EQ(read_file(*path), content);
    EXPECT_TRUE(resolve_object(root(), db, hash).has_value());
}

// Neither the source path nor any store directory may be a link; both give the same error.
TEST_F(CasTest, LinksAreRefusedAsSourceAndInsideTheStore) {
    write_file(dir / "real.txt", "x");
    fs::create_symlink(dir / "real.txt", dir / "link.txt");
    auto via_link = store_object(root(), db, dir / "link.txt", base::blake3_hex("x"), 1);
    ASSERT_FALSE(via_link.has_value());
    EXPECT_EQ(via_link.error(), "backup object path contains symlink");

    // The hash directory level is a link to a place outside the store.
    const std::string hash = base::blake3_hex("x");
    TempDir outside;
    fs::create_directories(dir / ".tarnwick/rust_objects/blake3");
    // The first hash level points outside the project; the store must refuse it without writing
    // there.
    fs::create_symlink(outside.path(), dir / ".tarnwick/rust_objects/blake3" / hash.substr(0, 2));
    auto through_link = store_object(root(), db, dir / "real.txt", hash, 1);
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error(), "backup object path contains symlink");
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // The ancestry check works on any path: one under a linked level reports a link, one outside
    // the object store reports an escape.
    EXPECT_EQ(reject_object_store_symlink_ancestry(root(), *object_path(root(), hash)).error(),
              "backup object path contains symlink");
    EXPECT_EQ(reject_object_store_symlink_ancestry(root(), dir / "src/a").error(),
              "backup object path escaped object store");
}

// Asked for most of the table, the rows are read in one pass over it; asked for few, each
// is looked up. Either way the answer holds exactly the asked objects with a readable row.
TEST_F(CasTest, ObjectRowsAreTheSameReadWholeOrLookedUp) {
    // Six distinct contents (lengths 200 to 205 plus the index) give six rows.
    std::vector<std::string> hashes;
    for (int i = 0; i < 6; ++i) {
        const std::string content = repetitive(200 + i) + std::to_string(i);
        ASSERT_TRUE(store("o" + std::to_string(i), content));
        hashes.push_back(base::blake3_hex(content));
    }
    // A one-byte blob in the compression column makes that row unreadable; object_rows leaves it
    // out instead of failing.
    ASSERT_TRUE(db.exec("UPDATE cas_objects SET compression = x'00' WHERE hash = '" + hashes[5] + "'"));
    // Valid hex syntax but never stored, so it has no row.
    const std::string unknown(64, 'a');
    struct Case {
        const char* name;
        std::vector<std::string> asked;
        std::vector<std::string> found;
    };
    // Duplicates collapse because the result is keyed by hash: eight asked, five returned (the
    // unknown and the unreadable row drop out).
    const std::vector<Case> cases = {
        {"all, twice one, and one unknown",
         {hashes[0], hashes[1], hashes[1], hashes[2], hashes[3], hashes[4], hashes[5], unknown},
         {hashes[0], hashes[1], hashes[2], hashes[3], hashes[4]}},
        {"one", {hashes[3]}, {hashes[3]}},
        {"one unreadable", {hashes[5]}, {}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Returns a map from hash to row for the asked hashes that have readable rows.
        auto rows = object_rows(db, c.asked);
        ASSERT_TRUE(rows) << rows.error();
        // The size check ensures nothing beyond the expected hashes is returned.
        EXPECT_EQ(rows->size(), c.found.size());
        for (const auto& hash : c.found) {
            ASSERT_TRUE(rows->contains(hash));
            const ObjectRow& row = rows->at(hash);
            EXPECT_EQ(row.storage_path, column(hash, "storage_path"));
            EXPECT_EQ(row.compression, column(hash, "compression"));
            EXPECT_EQ(std::to_string(row.size), column(hash, "size"));
        }
    }
}

// validate_hash guards increment_ref and resolve_object alike: empty, non-hex, slashed and "abc"
// inputs are all refused, while upper-case hex such as "ABCD" passes.
TEST_F(CasTest, HashSyntax) {
    for (const char* bad : {"", "abc", "xyz1", "abcg", "ab/cd", "../../x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(validate_hash(bad).error(), "backup object hash is invalid");
        EXPECT_EQ(increment_ref(db, bad).error(), "backup object hash is invalid");
        EXPECT_EQ(resolve_object(root(), db, bad).error(), "backup object hash is invalid");
    }
    EXPECT_TRUE(validate_hash("ABCD"));
    // object_path needs four characters for its two directory levels: "abc" is too short, and
    // "abcdef" maps to ab/cd/abcdef.
    EXPECT_EQ(object_path(root(), "abc").error(), "backup object hash is too short");
    EXPECT_EQ(*object_path(root(), "abcdef"), dir / ".tarnwick/rust_objects/blake3/ab/cd/abcdef");

    // Upper case passes the syntax test but never matches a digest.
    write_file(dir / "a.bin", "abc");
    // Upper-casing a real digest keeps valid syntax, but the digest the store computes is lower
    // case, so storing under it fails as a hash mismatch.
    std::string upper = base::blake3_hex("abc");
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(store_object(root(), db, dir / "a.bin", upper, 3).error(),
              "backup object hash mismatch while being stored");
}

// Incrementing an unknown hash fails; decrementing one succeeds and changes nothing.
TEST_F(CasTest, ReferenceCounts) {
    const std::string missing(64, 'a');
    EXPECT_EQ(increment_ref(db, missing).error(), "backup object missing from database");
    EXPECT_TRUE(decrement_ref(db, missing));

    auto object = store("a.bin", "content");
    ASSERT_TRUE(object.has_value());
    ASSERT_TRUE(increment_ref(db, object->hash));
    EXPECT_EQ(column(object->hash, "ref_count"), "2");
    // One store plus one increment gives 2; three decrements would give -1, yet the column reads
    // 0, so the count stops at zero.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(decrement_ref(db, object->hash));
    EXPECT_EQ(column(object->hash, "ref_count"), "0");
}

// resolve_object and restore_object_to apply the same checks to storage_path, so each bad path
// gives the same message from both.
TEST_F(CasTest, ResolveRefusesWhatIsNotAnObjectInTheStore) {
    auto object = store("a.bin", "content");
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(*resolve_object(root(), db, object->hash), dir / object->storage_path);

    // Rewrites the row's storage_path to each case in turn; the hash stays the same.
    auto set_path = [&](const std::string& path) {
        auto stmt = db.prepare("UPDATE cas_objects SET storage_path = ? WHERE hash = ?");
        ASSERT_TRUE(stmt->bind_text(1, path));
        ASSERT_TRUE(stmt->bind_text(2, object->hash));
        ASSERT_TRUE(stmt->run());
    };
    write_file(dir / "src/a.bin", "content");
    // A link placed directly in the object store, pointing at a project file.
    fs::create_symlink(dir / "src/a.bin", dir / ".tarnwick/rust_objects/link");
    // Paths above the root or absolute escape the project; a missing file under the store is
    // "missing"; a project file outside the store escapes the store; a link is refused.
    const std::pair<std::string, std::string> cases[] = {
        {"../elsewhere", "backup object path escaped project root"},
        {"/etc/passwd", "backup object path escaped project root"},
        {".tarnwick/rust_objects/blake3/no/such", "backup object file missing"},
        {"src/a.bin", "backup object path escaped object store"},
        {".tarnwick/rust_objects/link", "backup object path contains symlink"},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path);
        set_path(path);
        EXPECT_EQ(resolve_object(root(), db, object->hash).error(), message);
        EXPECT_EQ(restore_object_to(root(), db, object->hash, dir / "target").error(), message);
    }
    // A well-formed hash with no row is reported as missing from the database.
    EXPECT_EQ(resolve_object(root(), db, std::string(64, 'b')).error(), "backup object missing from database");
    // No failed restore may create the target.
    EXPECT_FALSE(fs::exists(dir / "target"));
}

// Only verified content may replace the target: on success it is overwritten, on failure the old
// file stays, and in both cases no staging file is left in the directory.
TEST_F(CasTest, RestoreReplacesTheTargetOnlyWithVerifiedContent) {
    const std::string content = repetitive(20000);
    auto object = store("a.txt", content);
    ASSERT_TRUE(object.has_value());
    fs::create_directories(dir / "out");
    write_file(dir / "out/target.txt", "old");
    ASSERT_TRUE(restore_object_to(root(), db, object->hash, dir / "out/target.txt"));
    EXPECT_EQ(read_file(dir / "out/target.txt"), content);
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"target.txt"});

    // A damaged object never reaches the target, and no temporary file stays behind.
    const fs::path file = dir / object->storage_path;
    std::string damaged = read_file(file);
    // Halving the compressed file makes decoding fail before anything reaches the target.
    damaged.resize(damaged.size() / 2);
    write_file(file, damaged);
    write_file(dir / "out/target.txt", "keep me");
    auto failed = restore_object_to(root(), db, object->hash, dir / "out/target.txt");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(read_file(dir / "out/target.txt"), "keep me");
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"target.txt"});

    // An unknown compression name is refused before the target is touched.
    ASSERT_TRUE(db.exec("UPDATE cas_objects SET compression = 'lz4'"));
    EXPECT_EQ(restore_object_to(root(), db, object->hash, dir / "out/target.txt").error(),
              "backup object compression is unsupported");
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"target.txt"});
    // "/" has no parent directory to stage a replacement in, so the restore is refused.
    EXPECT_EQ(restore_object_to(root(), db, object->hash, "/").error(), "restore target path has no parent");
}

// The restore's copy of a zstd object, checked in memory: small objects in one piece,
// large ones while they stream; several frames are one content.
TEST_F(CasTest, CopyVerifiedChecksDecodedZstdContentWhateverItsSize) {
    // Compresses in one call at level 3 and trims the buffer to the frame length ZSTD_compress
    // returns.
    auto zstd = [](const std::string& content) {
        std::string out(ZSTD_compressBound(content.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
        return out;
    };
    // `large` decodes past one buffer; `mixed` is also stored in more than one.
    const std::string small = repetitive(20000), large = repetitive(3 << 20);
    // 1 MiB of noise followed by 2 MiB of text, so the compressed stream itself spans several
    // reads.
    const std::string mixed = random_bytes(1 << 20) + repetitive(2 << 20);
    // Keeps the first half of the compressed bytes, so the stream ends inside a frame.
    const std::string half = zstd(mixed).substr(0, zstd(mixed).size() / 2);
    // 64 MiB of one byte compresses to very little; announced as size 1, the copy must stop soon
    // after passing that size instead of decoding it all.
    const std::string bomb(64 << 20, 'z');
    struct Case {
        const char* name;
        std::string stored, content;
        std::string hash;
        std::uint64_t size;
        const char* error;  // nullptr: the content arrives
    };
    // Two concatenated frames decode as one content. Sizes off by one in either direction, wrong
    // hashes, truncation and plain input must all fail.
    const Case cases[] = {
        {"small", zstd(small), small, base::blake3_hex(small), small.size(), nullptr},
        {"large", zstd(large), large, base::blake3_hex(large), large.size(), nullptr},
        {"two frames", zstd(small) + zstd(large), small + large, base::blake3_hex(small + large),
         small.size() + large.size(), nullptr},
        {"small, announced shorter", zstd(small), "", base::blake3_hex(small), small.size() - 1,
         "stored backup object does not match its catalogue row: its size differs"},
        {"small, announced longer", zstd(small), "", base::blake3_hex(small), small.size() + 1,
         "stored backup object does not match its catalogue row: its size differs"},
        {"large, announced shorter", zstd(large), "", base::blake3_hex(large), large.size() - 1,
         "stored backup object does not match its catalogue row: its size differs"},
        {"large, announced longer", zstd(large), "", base::blake3_hex(large), large.size() + 1,
         "stored backup object does not match its catalogue row: its size differs"},
        {"small, other hash", zstd(small), "", base::blake3_hex("other"), small.size(),
         "stored backup object does not match its catalogue row: its content differs"},
        {"large, other hash", zstd(large), "", base::blake3_hex("other"), large.size(),
         "stored backup object does not match its catalogue row: its content differs"},
        {"bomb", zstd(bomb), "", base::blake3_hex("x"), 1,
         "stored backup object does not match its catalogue row: its size differs"},
        {"small, cut short", zstd(small).substr(0, 100), "", base::blake3_hex(small), small.size(), ""},
        {"mixed", zstd(mixed), mixed, base::blake3_hex(mixed), mixed.size(), nullptr},
        {"mixed, cut short", half, "", base::blake3_hex(mixed), mixed.size(), "zstd stream ended inside a frame"},
        {"not zstd", small, "", base::blake3_hex(small), small.size(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "object", c.stored);
        // copy_verified works on raw descriptors, so the test opens them itself and closes them
        // after the call.
        const int in = ::open((dir / "object").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        // Decodes `in` into `out` while checking the decoded length against `size` and its hash
        // against `hash`.
        auto copied = copy_verified(in, out, c.hash, c.size, "zstd");
        ::close(in);
        ::close(out);
        if (c.error == nullptr) {
            ASSERT_TRUE(copied.has_value()) << copied.error();
            // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes of
            // content.
            EXPECT_TRUE(read_file(dir / "out") == c.content);
        } else {
            ASSERT_FALSE(copied.has_value());
            // "": the decoder's own message; it must still be a failure with a text.
            if (*c.error != '\0')
                EXPECT_EQ(copied.error(), c.error);
            else
                EXPECT_FALSE(copied.error().empty());
        }
    }
    // A bomb stops once it passed the announced size: far less than it would unpack to.
    EXPECT_LE(fs::file_size(dir / "out"), std::uintmax_t{2} << 20);
}

// Each wrong detail gives its own message: wrong size "changed", wrong hash "mismatch", unknown
// compression "unsupported", and a missing file the operating system's error text with its errno.
TEST_F(CasTest, VerifyReportsEachKindOfMismatch) {
    write_file(dir / "plain", "hello");
    const std::string hash = base::blake3_hex("hello");
    EXPECT_TRUE(verify_file_content(dir / "plain", hash, 5, "none"));
    EXPECT_EQ(verify_file_content(dir / "plain", hash, 4, "none").error(), "backup object changed while being stored");
    EXPECT_EQ(verify_file_content(dir / "plain", base::blake3_hex("other"), 5, "none").error(),
              "backup object hash mismatch while being stored");
    EXPECT_EQ(verify_file_content(dir / "plain", hash, 5, "gzip").error(), "backup object compression is unsupported");
    // Plain bytes declared as zstd fail in the decoder, whose exact message is not pinned.
    EXPECT_FALSE(verify_file_content(dir / "plain", hash, 5, "zstd").has_value());  // not a zstd stream
    EXPECT_EQ(verify_file_content(dir / "none", hash, 5, "none").error(), "No such file or directory (os error 2)");
    // root_relative_path refuses paths outside the root and returns the rest for paths inside it.
    EXPECT_EQ(root_relative_path(root(), "/elsewhere/x").error(), "path is not under the project root");
    EXPECT_EQ(*root_relative_path(root(), dir / "a/b"), "a/b");
}

// prune_unreferenced_detailed returns the number of objects removed and the sum of their stored
// sizes; on an empty catalogue that is {0, 0}.
TEST_F(CasTest, PruneRemovesUnreferencedObjectsAndEmptyDirectories) {
    EXPECT_EQ(*prune_unreferenced_detailed(root(), db), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));

    auto kept = store("kept.bin", "kept");
    auto gone = store("gone.md", repetitive(9000));
    ASSERT_TRUE(kept && gone);
    // One store plus one decrement leaves `gone` at zero references, which makes it a prune
    // candidate.
    ASSERT_TRUE(decrement_ref(db, gone->hash));
    auto pruned = prune_unreferenced_detailed(root(), db);
    ASSERT_TRUE(pruned.has_value()) << pruned.error();
    // One object removed, freeing exactly the stored (compressed) size of `gone`.
    EXPECT_EQ(*pruned, std::make_pair(std::uint64_t{1}, gone->stored_size));
    // The hash directories emptied by the removal are removed with it.
    EXPECT_FALSE(fs::exists(dir / ".tarnwick/rust_objects/blake3" / gone->hash.substr(0, 2)));
    EXPECT_TRUE(fs::exists(dir / kept->storage_path));
    // The row is deleted along with the file.
    EXPECT_EQ(column(gone->hash, "hash"), "<no row>");

    // The last object takes the `blake3` level with it; the store root stays.
    ASSERT_TRUE(decrement_ref(db, kept->hash));
    ASSERT_TRUE(prune_unreferenced_detailed(root(), db));
    // Emptied levels are removed up to and including blake3, but rust_objects itself stays.
    EXPECT_FALSE(fs::exists(dir / ".tarnwick/rust_objects/blake3"));
    EXPECT_TRUE(fs::is_directory(dir / ".tarnwick/rust_objects"));
}

// A zero-count row whose file is already gone is still counted, with its recorded size, and its
// row is removed.
TEST_F(CasTest, PruneCountsRowsWhoseFileIsGoneAndRefusesForeignPaths) {
    auto a = store("a.bin", "a-content");
    auto b = store("b.bin", "b-content");
    ASSERT_TRUE(a && b);
    fs::remove(dir / a->storage_path);
    ASSERT_TRUE(decrement_ref(db, a->hash));
    // Counted as one object of a->stored_size even though nothing was deleted from disk.
    EXPECT_EQ(*prune_unreferenced_detailed(root(), db), std::make_pair(std::uint64_t{1}, a->stored_size));

    ASSERT_TRUE(decrement_ref(db, b->hash));
    ASSERT_TRUE(db.exec("UPDATE cas_objects SET storage_path = 'src/b.bin'"));
    // A storage_path that is not the one derived from the hash is refused, and the real object
    // file is left in place.
    EXPECT_EQ(prune_unreferenced_detailed(root(), db).error(), "backup object metadata does not match object hash");
    EXPECT_TRUE(fs::exists(dir / b->storage_path));
}

// Whatever a row or the store's directories hold, the sweep removes only regular files it
// finds from an object's hash, through directories that are no links.
TEST_F(CasTest, TheSweepDeletesNothingButObjectFiles) {
    using namespace std::string_literals;
    // A directory outside the project, listed before and after each sweep, shows that nothing
    // outside was touched.
    TempDir outside;
    write_file(outside / "keep.txt", "outside");
    write_file(dir / "src/b.bin", "project file");
    // Each case changes the store after its object is stored, then names the expected error and
    // the paths that must still exist.
    struct Case {
        const char* name;
        std::function<void(const CasObject&)> arrange;
        std::string message;
        std::vector<fs::path> survivors;
    };
    // The catalogue lives inside .tarnwick, next to the object store, so a row naming it must not
    // lead to its deletion.
    const fs::path catalogue = dir / ".tarnwick/tarnwick.db";
    const Case cases[] = {
        {"row names the catalogue",
         [&](const CasObject&) {
             // The row points at the catalogue instead of the hash-derived path.
             ASSERT_TRUE(db.exec("UPDATE cas_objects SET storage_path = '.tarnwick/tarnwick.db'"));
         },
         "backup object metadata does not match object hash",
         {catalogue}},
        {"a directory at the hash path",
         [&](const CasObject& o) {
             // A directory replaces the object file, with a file inside it.
             fs::remove(dir / o.storage_path);
             write_file(dir / o.storage_path / "inner.txt", "inner");
         },
         "backup object file is not a regular file",
         {catalogue}},
        {"a link at the hash path",
         [&](const CasObject& o) {
             // A link to a project file replaces the object file; the link is refused and its
             // target stays.
             fs::remove(dir / o.storage_path);
             fs::create_symlink(dir / "src/b.bin", dir / o.storage_path);
         },
         "backup object path contains symlink",
         {dir / "src/b.bin"}},
        {"a hash directory is a link out of the store",
         [&](const CasObject& o) {
             // The second hash level is moved outside and a directory link left in its place, so
             // the object file now sits outside the store.
             const fs::path level = (dir / o.storage_path).parent_path();
             fs::rename(level, outside / "moved");
             fs::create_directory_symlink(outside / "moved", level);
         },
         "backup object path contains symlink",
         {outside / "keep.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a single fresh object: rows cleared and the object tree removed.
        ASSERT_TRUE(db.exec("DELETE FROM cas_objects"));
        fs::remove_all(dir / ".tarnwick/rust_objects");
        auto b = store("b.bin", "b-content");
        ASSERT_TRUE(b.has_value());
        // Count 1 down to 0 makes the object a sweep candidate.
        ASSERT_TRUE(decrement_ref(db, b->hash));
        c.arrange(*b);
        const auto before = names_in(outside.path());
        auto swept = prune_unreferenced_detailed(root(), db);
        ASSERT_FALSE(swept.has_value());
        EXPECT_EQ(swept.error(), c.message);
        // symlink_status checks each survivor itself, without following a link.
        for (const auto& survivor : c.survivors) EXPECT_TRUE(fs::exists(fs::symlink_status(survivor))) << survivor;
        EXPECT_EQ(names_in(outside.path()), before);
        // A refused sweep keeps the row, with its zero count.
        EXPECT_EQ(column(b->hash, "ref_count"), "0");
        std::error_code ec;
        // Errors are swallowed; a non-empty directory left by a case is cleared by the remove_all
        // at the start of the next one.
        fs::remove(fs::path(dir / b->storage_path).parent_path(), ec);
    }

    // A root cut short at a NUL would name the catalogue as the object's file.
    auto c = store("c.bin", "c-content");
    // The && keeps decrement_ref from running on a failed store.
    ASSERT_TRUE(c && decrement_ref(db, c->hash));
    // The root carries an embedded NUL after the catalogue's path; both calls refuse it with
    // EINVAL rather than acting on the path cut at the NUL.
    const fs::path cut = (dir / ".tarnwick/tarnwick.db").string() + "\0"s;
    EXPECT_EQ(prune_unreferenced_detailed(cut, db).error(), "Invalid argument (os error 22)");
    EXPECT_EQ(remove_object_file(cut, c->hash).error(), "Invalid argument (os error 22)");
    EXPECT_TRUE(fs::exists(catalogue));
    // true when a file was removed, false when there was none; the second call finds the file
    // already gone.
    EXPECT_EQ(*remove_object_file(root(), c->hash), true);
    EXPECT_EQ(*remove_object_file(root(), c->hash), false);
}

// Only a direct child of .tarnwick/rust_checkpoints may be removed: the store root, the checkpoint
// root, deeper paths, "..", project paths, a backslash name and a NUL-carrying path are all
// refused.
TEST_F(CasTest, LegacyDirectoriesAreRemovedOnlyInsideTheirStorageRoot) {
    using namespace std::string_literals;
    const fs::path legacy = dir / ".tarnwick/rust_checkpoints";
    write_file(legacy / "old/files/a.txt", "a");
    write_file(dir / "src/a.txt", "project");
    for (const fs::path& refused : {dir / ".tarnwick", legacy, legacy / "old/files", legacy / "..", dir / "src",
                                    legacy / "..\\x", fs::path((legacy / "old").string() + "\0"s)}) {
        EXPECT_EQ(remove_legacy_checkpoint_dir(root(), refused).has_value(), false) << refused;
    }
    EXPECT_TRUE(fs::exists(legacy / "old/files/a.txt"));
    EXPECT_TRUE(fs::exists(dir / "src/a.txt"));

    // A link in a checkpoint directory's place goes alone.
    fs::create_directory_symlink(dir / "src", legacy / "linked");
    // A link in a checkpoint's place is removed as a link; the directory it points to keeps its
    // files.
    ASSERT_TRUE(remove_legacy_checkpoint_dir(root(), legacy / "linked"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(legacy / "linked")));
    EXPECT_TRUE(fs::exists(dir / "src/a.txt"));
    ASSERT_TRUE(remove_legacy_checkpoint_dir(root(), legacy / "old"));
    EXPECT_FALSE(fs::exists(legacy / "old"));
    // Removing a checkpoint directory that is already gone succeeds.
    EXPECT_TRUE(remove_legacy_checkpoint_dir(root(), legacy / "old"));
}

// ObjectWriter writes verified objects without cataloguing them; catalogue_written_object adds or
// updates the row afterwards.
TEST_F(CasTest, WriterMakesVerifiedObjectsAndAdoptsWhatIsThere) {
    auto writer = ObjectWriter::open(root());
    ASSERT_TRUE(writer.has_value()) << writer.error();
    const std::string text = repetitive(30000);
    write_file(dir / "a.md", text);
    write_file(dir / "b.bin", "plain bytes");
    // 30000 bytes of repeated text shrink, so the object is stored as zstd.
    auto a = writer->write(dir / "a.md", base::blake3_hex(text), text.size());
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->compression, "zstd");
    const fs::path a_path = *object_path(root(), base::blake3_hex(text));
    EXPECT_EQ(a->stored_size, fs::file_size(a_path));
    EXPECT_TRUE(verify_file_content(a_path, base::blake3_hex(text), text.size(), "zstd"));

    // Written once; the second call finds and checks it.
    struct stat before {};
    ASSERT_EQ(::stat(a_path.c_str(), &before), 0);
    // A second write of the same content finds the existing object, checks it, and reports its
    // compression.
    auto again = writer->write(dir / "a.md", base::blake3_hex(text), text.size());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->compression, "zstd");
    struct stat after {};
    ASSERT_EQ(::stat(a_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // Not catalogued until asked.
    EXPECT_EQ(row_count(), 0);
    auto b = writer->write(dir / "b.bin", base::blake3_hex("plain bytes"), 11);
    ASSERT_TRUE(b.has_value());
    auto row = catalogue_written_object(root(), db, dir / "b.bin", base::blake3_hex("plain bytes"), 11, *b);
    ASSERT_TRUE(row.has_value()) << row.error();
    EXPECT_EQ(row->ref_count, 1u);
    // Eleven plain bytes are stored as-is, so stored_size equals the content size.
    EXPECT_EQ(column(row->hash, "compression") + "," + column(row->hash, "stored_size"), "none,11");
    // Catalogued meanwhile by someone else: one more reference, no second row.
    auto twice = catalogue_written_object(root(), db, dir / "b.bin", base::blake3_hex("plain bytes"), 11, *b);
    ASSERT_TRUE(twice.has_value()) << twice.error();
    EXPECT_EQ(twice->ref_count, 2u);

    // A changed source never reaches the hash path.
    write_file(dir / "c.txt", "now different");
    // Both "was this text" and "now different" are 13 bytes, so the size matches and the
    // difference shows up as a hash mismatch.
    const std::string old_hash = base::blake3_hex("was this text");
    EXPECT_EQ(writer->write(dir / "c.txt", old_hash, 13).error(), "backup object hash mismatch while being stored");
    EXPECT_FALSE(fs::exists(*object_path(root(), old_hash)));
    // The failed write leaves the hash directories empty.
    EXPECT_TRUE(names_in(object_path(root(), old_hash)->parent_path()).empty());
}

// The writer refuses a linked source, a linked first level and a linked second level, replaces a
// link at the object's own name, and will not open a store whose object root is a link.
TEST_F(CasTest, WriterRefusesLinksAtEveryLevel) {
    TempDir outside;
    write_file(dir / "src.bin", "x");
    write_file(dir / "real.bin", "x");
    fs::create_symlink(dir / "real.bin", dir / "link.bin");
    const std::string hash = base::blake3_hex("x");
    const fs::path objects = dir / ".tarnwick/rust_objects/blake3";
    auto writer = ObjectWriter::open(root());
    ASSERT_TRUE(writer.has_value());
    EXPECT_EQ(writer->write(dir / "link.bin", hash, 1).error(), "backup object path contains symlink");

    // The first hash level is a link out of the project.
    fs::create_symlink(outside.path(), objects / hash.substr(0, 2));
    EXPECT_EQ(writer->write(dir / "src.bin", hash, 1).error(), "backup object path contains symlink");
    fs::remove(objects / hash.substr(0, 2));

    fs::create_directories(objects / hash.substr(0, 2));
    // The second hash level is a link while the first is a real directory.
    fs::create_symlink(outside.path(), objects / hash.substr(0, 2) / hash.substr(2, 2));
    EXPECT_EQ(writer->write(dir / "src.bin", hash, 1).error(), "backup object path contains symlink");
    // None of the refused writes placed anything outside.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    fs::remove(objects / hash.substr(0, 2) / hash.substr(2, 2));

    // A link standing at the object's own name is replaced by the verified object.
    fs::create_directories(objects / hash.substr(0, 2) / hash.substr(2, 2));
    // The link points at a file with the right content, yet it is still replaced by a regular
    // file.
    fs::create_symlink(dir / "real.bin", *object_path(root(), hash));
    ASSERT_TRUE(writer->write(dir / "src.bin", hash, 1).has_value());
    EXPECT_FALSE(fs::is_symlink(*object_path(root(), hash)));

    // The store itself behind a link is refused before anything is made.
    TempDir other;
    fs::create_directories(other / ".tarnwick");
    // rust_objects itself is a link, so ObjectWriter::open fails before creating anything.
    fs::create_symlink(outside.path(), other / ".tarnwick/rust_objects");
    EXPECT_EQ(ObjectWriter::open(other.path()).error(), "backup object path contains symlink");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Eight threads write the same object at once; every call must succeed and exactly one verified
// file must remain.
TEST_F(CasTest, ConcurrentWritersOfOneObjectAllSucceed) {
    const std::string content = repetitive(200000);
    const std::string hash = base::blake3_hex(content);
    write_file(dir / "src.txt", content);
    auto path = object_path(root(), hash);
    fs::create_directories(path->parent_path());
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so collecting errors needs no lock.
    std::vector<std::string> errors(8);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // `i` is captured by value so each thread keeps its own index.
        threads.emplace_back([&, i] {
            auto written = write_object_if_missing(dir / "src.txt", *path, hash, content.size());
            if (!written) errors[i] = written.error();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    // No temporary file from any thread is left beside the object.
    EXPECT_EQ(names_in(path->parent_path()), std::vector<std::string>{hash});
    EXPECT_TRUE(verify_file_content(*path, hash, content.size(), "zstd"));
}

// An object read once: staged while hashed, placed under the hash of what was read, and
// gone without a trace when dropped unplaced.
TEST_F(CasTest, StagedObjectsArePlacedUnderTheHashOfWhatWasReadOrLeaveNothing) {
    // stage reads from the descriptor, hashing and counting what it reads; place moves the staged
    // copy to that hash's path; a staged object dropped without place leaves nothing.
    struct Case {
        const char* name;
        std::string content;
        const char* compression;
    };
    // Repeated bytes shrink to zstd, incompressible bytes and the empty content stay plain.
    const Case cases[] = {
        {"a.txt", std::string(5000, 'a'), "zstd"},
        {"b.bin", test::incompressible(5000, 3), "none"},
        {"empty.txt", "", "none"},
    };
    auto writer = ObjectWriter::open(root());
    ASSERT_TRUE(writer.has_value()) << writer.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.content);
        const std::string hash = base::blake3_hex(c.content);
        // Each content is staged twice: first dropped unplaced, then placed.
        for (const bool place : {false, true}) {
            // Reopened each round so reading starts at the beginning of the file.
            base::UniqueFd source(::open((dir / c.name).c_str(), O_RDONLY | O_CLOEXEC));
            {
                // The size the metadata gave may be off when the file is being written.
                auto staged = writer->stage(source.get(), c.name, c.content.size() / 2);
                ASSERT_TRUE(staged.has_value()) << staged.error();
                // hash() gives raw digest bytes, converted to hex for comparison.
                EXPECT_EQ(base::to_hex(staged->hash()), hash);
                EXPECT_EQ(staged->size(), c.content.size());
                if (place) {
                    auto placed = writer->place(*staged);
                    ASSERT_TRUE(placed.has_value()) << placed.error();
                    // place returns a result holding an optional: success with a value means the
                    // object was written; an empty optional means a file was already there.
                    ASSERT_TRUE(placed->has_value());
                    EXPECT_EQ((*placed)->compression, c.compression);
                    EXPECT_TRUE(verify_file_content(*object_path(root(), hash), hash, c.content.size(),
                                                    (*placed)->compression));
                } else {
                    // An unplaced staged object never reaches the hash path.
                    EXPECT_FALSE(fs::exists(*object_path(root(), hash)));
                }
            }
            // Nothing staged stays behind, placed or not.
            EXPECT_EQ(names_in(root() / ".tarnwick/rust_objects/blake3/00/00"), std::vector<std::string>{});
        }
    }
}

// When a file already sits at the hash path, place writes nothing and returns an empty optional;
// adopt then accepts the file only if it verifies.
TEST_F(CasTest, AStagedObjectWhoseFileIsThereAlreadyIsDroppedAndTheFileAdoptedOnlyWhenItChecks) {
    const std::string content = "content stored by an earlier run";
    const std::string hash = base::blake3_hex(content);
    write_file(dir / "a.txt", content);
    auto path = object_path(root(), hash);
    // A damaged file is left at the hash path, as if by an earlier run.
    write_file(*path, "damaged");
    auto writer = ObjectWriter::open(root());
    ASSERT_TRUE(writer.has_value()) << writer.error();
    base::UniqueFd source(::open((dir / "a.txt").c_str(), O_RDONLY | O_CLOEXEC));
    auto staged = writer->stage(source.get(), "a.txt", content.size());
    ASSERT_TRUE(staged.has_value()) << staged.error();
    auto placed = writer->place(*staged);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_FALSE(placed->has_value());  // found in place, not written
    // place did not overwrite the existing file, even though it is wrong.
    EXPECT_EQ(read_file(*path), "damaged");
    // adopt reads the file back and refuses it, since its hash differs.
    EXPECT_EQ(writer->adopt(hash, content.size()).error(), "backup object hash mismatch while being stored");
    write_file(*path, content);
    // With the right plain bytes in place, adopt succeeds and reports the file as uncompressed.
    auto adopted = writer->adopt(hash, content.size());
    ASSERT_TRUE(adopted.has_value()) << adopted.error();
    EXPECT_EQ(adopted->compression, "none");
}

}  // namespace
}  // namespace tarnwick::store
