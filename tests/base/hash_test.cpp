/*
 * Checks that the streamed BLAKE3 digest of a file matches the in-memory digest and reports the
 * file's size. Also checks fixed digests of empty input and of "abc", and that a FIFO in place of
 * a file returns at once instead of blocking.
 */
#include "base/hash.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tarnwick::base {
namespace {

TEST(Hash, FileDigestMatchesTheInMemoryDigestAcrossBufferBoundaries) {
    test::TempDir dir;
    std::string content(200000, 'x');
    // i*7 truncated to char makes the bytes vary through all 200000 of them, so a chunk dropped or
    // repeated at a buffer boundary would change the digest.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    test::write_file(dir / "f", content);
    unsigned char buffer[kStreamBuffer];
    auto digest = blake3_file(dir / "f", buffer, sizeof buffer);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(digest->size, content.size());
    EXPECT_EQ(digest->hash, blake3_hex(content));
    EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Hash, APipeInPlaceOfAFileDoesNotBlock) {
    test::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
    unsigned char buffer[16];
    // The FIFO has no writer, yet the call must come back with an empty digest of size 0; if it
    // blocked, the test would hang here.
    auto digest = blake3_file(dir / "p", buffer, sizeof buffer);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(digest->size, 0u);
}

TEST(Hash, Sha256OfKnownText) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tarnwick::base
