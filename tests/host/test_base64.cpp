// Base64 through the host: round trips of every length class and byte value,
// and texts that are not Base64 refused instead of half decoded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biometric_common.h"

namespace
{

std::string encode(const std::vector<unsigned char> &bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '?');
    int n = bio_base64_encode(bytes.data(), &out[0], (int)bytes.size());
    EXPECT_EQ((size_t)n, strlen(out.c_str()));
    out.resize(n);
    return out;
}

TEST(HostBase64, KnownVectors)
{
    const struct {
        std::string plain, text;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        EXPECT_EQ(encode({c.plain.begin(), c.plain.end()}), c.text);
        std::vector<unsigned char> out(c.plain.size() + 3);
        int n = bio_base64_decode(c.text.c_str(), out.data());
        ASSERT_EQ(n, (int)c.plain.size()) << c.text;
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), c.plain);
    }
}

TEST(HostBase64, RoundTripOfBinaryData)
{
    // Every byte value, and a template-sized block, at lengths of each remainder.
    for (size_t len : {1u, 2u, 3u, 255u, 256u, 257u, 28000u}) {
        std::vector<unsigned char> bytes(len);
        for (size_t i = 0; i < len; i++)
            bytes[i] = (unsigned char)(i * 131 + 7);
        std::string text = encode(bytes);
        std::vector<unsigned char> out(3 * text.size() / 4);
        ASSERT_EQ(bio_base64_decode(text.c_str(), out.data()), (int)len);
        out.resize(len);
        EXPECT_EQ(out, bytes) << "length " << len;
    }
}

TEST(HostBase64, TextsThatAreNotBase64AreRefused)
{
    const char *const bad[] = {
        "Zm9",       // not whole quanta
        "Zm9vY",     // not whole quanta
        "Zm9v!mFy",  // outside the alphabet
        "Zm9vYmF y", // a space inside
        "Zg==Zg==",  // padding in the middle
        "Z===",      // too much padding
        "====",      // padding only
        "Zm9v\n",    // a line break
    };
    unsigned char out[64];
    for (const char *text : bad)
        EXPECT_EQ(bio_base64_decode(text, out), -1) << text;
    EXPECT_EQ(bio_base64_decode(nullptr, out), -1);
    EXPECT_EQ(bio_base64_decode("Zm9v", nullptr), -1);
    EXPECT_EQ(bio_base64_decode("", out), 0);
}

TEST(HostBase64, EncodeRefusesANegativeLength)
{
    char out[8] = "junk";
    EXPECT_EQ(bio_base64_encode((const unsigned char *)"abc", out, -1), -1);
    EXPECT_STREQ(out, "");
}

} // namespace
