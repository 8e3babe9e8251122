/*
 * Tests the rules that decide whether a stored file is worth compressing: by the extension of its
 * name and its size, by the first bytes of its content, and by how much the first compressed block
 * saves.
 */
#include "store/compressibility.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::store::compressibility {
namespace {

TEST(Compressibility, AttemptByNameAndSize) {
    struct Case {
        const char* path;
        std::uint64_t size;
        Attempt expected;
    };
    // The extension is the text after the last dot of the name: a leading-dot name or a trailing
    // dot gives none and is probed. A size of 0 is never attempted, whatever the name.
    const Case cases[] = {
        {"src/app.py", 10, Attempt::always},    {"README.MD", 10, Attempt::always},  // extensions compare lower-cased
        {"Cargo.lock", 10, Attempt::always},    {"include/stdio.h", 10, Attempt::probe},
        {"lib/libx.so.6", 10, Attempt::probe},                                  // the text after the last dot
        {"Makefile", 10, Attempt::probe},       {".json", 10, Attempt::probe},  // a dot file has no extension
        {"archive.json.", 10, Attempt::probe},                                  // an empty extension
        {"logo.png", 10, Attempt::never},       {"photo.JPEG", 10, Attempt::never},
        {"release.tar.gz", 10, Attempt::never}, {"report.docx", 10, Attempt::never},
        {"font.woff2", 10, Attempt::never},     {"empty.txt", 0, Attempt::never},  // nothing to compress
        {"empty.h", 0, Attempt::never},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(attempt_for(c.path, c.size), c.expected);
    }
}

TEST(Compressibility, PackedSignatures) {
    using namespace std::string_literals;
    struct Case {
        std::string head;
        bool packed;
    };
    // A head matches only when the whole signature is present. A head cut short, an empty one, or
    // one whose first bytes match but whose later bytes differ is not packed.
    const Case cases[] = {
        {"\x89PNG\r\n\x1a\n rest"s, true},
        {"\xff\xd8\xff\xe0"s, true},
        {"GIF89a"s, true},
        {"PK\x03\x04"s, true},
        {"\x1f\x8b\x08"s, true},
        {"\x28\xb5\x2f\xfd"s, true},
        {"\xfd"
         "7zXZ\x00"s,
         true},
        {"RIFF\x10\0\0\0WEBPVP8 "s, true},
        {"\0\0\0\x18"
         "ftypisom"s,
         true},
        {"OggS"s, true},
        {""s, false},
        {"\x89PN"s, false},                  // cut short
        {"RIFF\x10\0\0\0WAVEfmt "s, false},  // RIFF holding plain audio
        {"#include <stdio.h>\n"s, false},
        {"\x7f"
         "ELF\x02\x01\x01"s,
         false},  // executables shrink
        {"PK no archive"s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(starts_like_packed(c.head), c.packed);
    }
}

TEST(Compressibility, FirstBlockMustSaveAUsefulShare) {
    // 65536 bytes: at most 63488 compressed bytes go on (a 1/32 saving).
    EXPECT_TRUE(probe_pays(65536, 1000));
    EXPECT_TRUE(probe_pays(65536, 63488));
    // 65536 / 32 = 2048, so 65536 − 2048 = 63488 is the largest size that pays: the bound itself
    // passes and one byte more fails.
    EXPECT_FALSE(probe_pays(65536, 63489));
    EXPECT_FALSE(probe_pays(65536, 65545));  // stored blocks come out larger
}

}  // namespace
}  // namespace tarnwick::store::compressibility
