/*
 * Checks the base64 helper against known vectors, round trips of byte runs of every length, and
 * refusal of malformed or non-canonical text. Decode's result compares equal to the original bytes
 * and tests false when the text is refused.
 */
#include "support/Base64.h"

#include <gtest/gtest.h>

using namespace quillhaven;

namespace {

// RFC 4648's test vectors, plus bytes that use the alphabet's last two letters and a zero.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\x00", 3), "+/8A"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64::encode(bytes), text);
        EXPECT_EQ(base64::decode(text), bytes) << text;
    }
}

TEST(Base64, RoundTripsEveryLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // n runs from 0 to 7, so every remainder modulo 3 is covered twice, each run ending just
    // before byte 250; e.g. n=4 takes bytes 246 to 249 and encodes to 8 characters ending in "==".
    for (std::size_t n = 0; n < 8; ++n) {
        auto text = base64::encode(all.substr(250 - n, n));
        EXPECT_EQ(base64::decode(text), all.substr(250 - n, n)) << text;
    }
    EXPECT_EQ(base64::decode(base64::encode(all)), all);
}

TEST(Base64, RefusesTextThatIsNotPaddedStandardBase64) {
    for (const char* text : {"Zg", "Zg=", "Zm9v\n", "aGVs bG8=", "Zm9-", "Zm_v",
                             "Z===", "====", "aGV=bG8=", "Zm9vYg==Zg==", "aGVsbG8*",
                             // canonical "Zg==" and "Zm8=" with the unused bits set
                             "Zh==", "Zv==", "Zm9=", "Zm/="})
        EXPECT_FALSE(base64::decode(text)) << text;
}

} // namespace
