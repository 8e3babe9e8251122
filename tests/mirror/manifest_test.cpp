// The manifest format: what goes in comes back, and a manifest that could reach outside
// the project or is cut off is refused.
#include <gtest/gtest.h>

#include <string>

#include "mirror/manifest.hpp"

namespace tarnwick::mirror {
namespace {

// Both are 64 characters long, the length a hash field needs; the short hash case shows that four
// characters are refused.
const std::string kHash(64, 'a');
const std::string kOther(64, 'b');

// Every field is filled with text the encoding must escape: a newline, a backslash and a carriage
// return in the message, a space, backslash and newline in paths, a non-ASCII commit message, and
// a file with no mode. git_commit_sha stays unset and must decode as nullopt.
Manifest sample() {
    Manifest m;
    m.checkpoint_id = "20260101000000000000Z";
    m.created_at = "2026-01-01T00:00:00.000000Z";
    m.message = "line one\nline two \\ with a backslash\r";
    m.pinned = true;
    m.trigger = "git_commit";
    m.parent_checkpoint_id = "20251231000000000000Z";
    m.git_commit_message = "fix: ä";
    m.files = {
        {"a b/c\\d.txt", kHash, kHash, 12, 0644},
        {"new\nline", kHash, kOther, 0, 0755},
        {"unknown-mode", kOther, kOther, 7, std::nullopt},
    };
    return m;
}

// Goes through the full chain of encode, compress, decompress under kManifestLimit, then decode,
// and compares each field.
TEST(MirrorManifest, RoundTripsEveryFieldThroughZstd) {
    const Manifest m = sample();
    auto frame = compress(encode_manifest(m));
    ASSERT_TRUE(frame);
    auto text = decompress(*frame, kManifestLimit);
    ASSERT_TRUE(text) << text.error();
    auto back = decode_manifest(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->checkpoint_id, m.checkpoint_id);
    EXPECT_EQ(back->created_at, m.created_at);
    EXPECT_EQ(back->message, m.message);
    EXPECT_EQ(back->pinned, m.pinned);
    EXPECT_EQ(back->trigger, m.trigger);
    EXPECT_EQ(back->parent_checkpoint_id, m.parent_checkpoint_id);
    EXPECT_EQ(back->git_commit_sha, std::nullopt);
    EXPECT_EQ(back->git_commit_message, m.git_commit_message);
    ASSERT_EQ(back->files.size(), m.files.size());
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        EXPECT_EQ(back->files[i].relative_path, m.files[i].relative_path);
        EXPECT_EQ(back->files[i].hash, m.files[i].hash);
        EXPECT_EQ(back->files[i].object_hash, m.files[i].object_hash);
        EXPECT_EQ(back->files[i].size, m.files[i].size);
        EXPECT_EQ(back->files[i].file_mode, m.files[i].file_mode);
    }
}

TEST(MirrorManifest, RefusesWhatCouldHarmARecovery) {
    const std::string good = encode_manifest(sample());
    // Each case edits the first occurrence of one fragment of a valid encoding, so that single
    // edit is the only thing that can cause the refusal.
    const auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Cases rely on fragments of the encoded text such as the header line, the files count, the
    // checkpoint_id line and a hash followed by its path.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"path above the project", replace("unknown-mode", "../outside")},
        {"absolute path", replace("unknown-mode", "/etc/passwd")},
        {"dot component", replace("unknown-mode", "a/./b")},
        {"id that is a path", replace("checkpoint_id 2026", "checkpoint_id ../2026")},
        {"short hash", replace(kOther + " = unknown", "abcd = unknown")},
        {"cut off", good.substr(0, good.size() - 4)},
        {"a file line missing", replace("files 3", "files 4")},
        {"another format", replace("tarnwick-manifest 1", "tarnwick-manifest 9")},
        {"unknown escape", replace("backslash", "\\x")},
    };
    // Dropping four characters, or claiming one more file line than exists, must both fail instead
    // of yielding a partial manifest.
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_manifest(c.text)) << c.name;
    }
    // decompress must refuse bytes that are not a zstd frame and a valid frame cut in half.
    EXPECT_FALSE(decompress("not zstd at all", kManifestLimit));
    auto frame = compress(good);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(decompress(frame->substr(0, frame->size() / 2), kManifestLimit)) << "a truncated frame";
}

}  // namespace
}  // namespace tarnwick::mirror
