/*
 * The back end's cipher: FIPS-197 block, SP 800-38A CFB128 vectors, partial
 * blocks, and the two wrappers with the back end's key text and vector.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <glib.h>

#include "aes_128_cfb.h"

namespace
{

// Turns pairs of hex digits into bytes, so "2b7e" gives 0x2b, 0x7e. An odd last digit is dropped,
// because the loop needs two characters.
std::vector<unsigned char> hex(const std::string &text)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

const std::vector<unsigned char> SP_KEY = hex("2b7e151628aed2a6abf7158809cf4f3c");
const std::vector<unsigned char> SP_IV = hex("000102030405060708090a0b0c0d0e0f");
const std::vector<unsigned char> SP_PLAIN = hex("6bc1bee22e409f96e93d7e117393172a"
                                                "ae2d8a571e03ac9c9eb76fac45af8e51"
                                                "30c81c46a35ce411e5fbc1191a0a52ef"
                                                "f69f2445df4f9b17ad2b417be66c3710");
const std::vector<unsigned char> SP_CIPHER = hex("3b3fd92eb72dad20333449f8e83cfb4a"
                                                 "c8a64537a0b3a93fcde3cdad9f1ce58b"
                                                 "26751f67a3cbb140b1808cf187a4f4df"
                                                 "c04b05357c5d1c0eeac4c66f9ff7f2e6");

// Enciphers one 16-byte block without any chaining. The wrapper tests use it as an independent
// reference for keystream blocks, and it also checks that cipher returns its output pointer.
std::vector<unsigned char> encipher_block(const std::vector<unsigned char> &key,
                                          const std::vector<unsigned char> &block)
{
    unsigned char w[11][4][4];
    keyExpansion(key.data(), w);
    std::vector<unsigned char> out(16);
    EXPECT_EQ(cipher(block.data(), out.data(), w), out.data());
    return out;
}

// One known answer, with the three values as hex text: 32 digits each, which hex turns into 16
// bytes.
struct BlockCase {
    const char *key;
    const char *plain;
    const char *cipher;
};

TEST(AesBlock, Fips197ExamplesEncipher)
{
    const BlockCase cases[] = {
        /* Appendix B, the worked example. */
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
        /* Appendix C.1, AES-128. */
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
    };
    for (const BlockCase &c : cases)
        EXPECT_EQ(encipher_block(hex(c.key), hex(c.plain)), hex(c.cipher)) << c.plain;
}

TEST(AesBlock, KeyExpansionLastRoundKeyMatchesFips197)
{
    unsigned char w[11][4][4];
    keyExpansion(SP_KEY.data(), w);
    /* Appendix A.1: w[40..43] = d014f9a8 c9ee2589 e13f0cc8 b6630ca6 */
    const std::vector<unsigned char> last = hex("d014f9a8c9ee2589e13f0cc8b6630ca6");
    // The schedule is indexed by round, row and column, while the standard lists the words column
    // by column. So w[10][1][2] is compared with byte 1 + 4 * 2 = 9 of the list, which is 0x3f.
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            EXPECT_EQ(w[10][r][c], last[static_cast<size_t>(r + 4 * c)]) << r << "," << c;
}

TEST(AesBlock, FFmulMatchesFips197Products)
{
    EXPECT_EQ(FFmul(0x02, 0x57), 0xae);
    // Doubling 0xae gives 0x15c, which overflows a byte and is reduced with 0x11b to 0x47. This is
    // the first of these products that needs the reduction.
    EXPECT_EQ(FFmul(0x04, 0x57), 0x47);
    EXPECT_EQ(FFmul(0x08, 0x57), 0x8e);
    // Multiplying by 3 is the double XOR the value itself: 0xae ^ 0x57 = 0xf9.
    EXPECT_EQ(FFmul(0x03, 0x57), 0xf9);
    // 0x0e is 8 ^ 4 ^ 2, and multiplication distributes over XOR, so the product must equal the
    // XOR of the three partial products.
    EXPECT_EQ(FFmul(0x0e, 0xff), FFmul(0x02, 0xff) ^ FFmul(0x04, 0xff) ^ FFmul(0x08, 0xff));
    EXPECT_EQ(FFmul(0x01, 0xc3), 0xc3);
}

TEST(AesCfb, Sp80038aVectorsBothWays)
{
    std::vector<unsigned char> out(SP_PLAIN.size());
    // The return value is the number of bytes processed, here four whole blocks. The same buffer
    // then takes the decrypted text, so the ciphertext must be compared before the second call.
    EXPECT_EQ(AES_128_CFB_Encrypt(SP_KEY.data(), SP_IV.data(), SP_PLAIN.data(),
                                  static_cast<int>(SP_PLAIN.size()), out.data()),
              64);
    EXPECT_EQ(out, SP_CIPHER);
    EXPECT_EQ(AES_128_CFB_Decrypt(SP_KEY.data(), SP_IV.data(), SP_CIPHER.data(),
                                  static_cast<int>(SP_CIPHER.size()), out.data()),
              64);
    EXPECT_EQ(out, SP_PLAIN);
}

/* A last partial block uses the leading keystream bytes: a prefix of the
 * vector enciphers to the same prefix of its ciphertext. */
TEST(AesCfb, PartialBlocksArePrefixesOfTheVector)
{
    // The lengths sit around the block edges: 15 ends inside the first block, 17 and 31 inside the
    // second, 33 just into the third, and 63 one byte short of four blocks.
    for (int len : {1, 15, 17, 21, 31, 33, 63}) {
        // Four spare bytes filled with 0xa5 follow the message, so that a cipher which writes the
        // whole last block instead of its used part is noticed.
        std::vector<unsigned char> out(static_cast<size_t>(len) + 4, 0xa5);
        EXPECT_EQ(
            AES_128_CFB_Encrypt(SP_KEY.data(), SP_IV.data(), SP_PLAIN.data(), len, out.data()),
            len);
        for (int i = 0; i < len; i++)
            ASSERT_EQ(out[static_cast<size_t>(i)], SP_CIPHER[static_cast<size_t>(i)])
                << "len " << len << " byte " << i;
        for (size_t i = static_cast<size_t>(len); i < out.size(); i++)
            EXPECT_EQ(out[i], 0xa5) << "written past the end, len " << len;
        // This buffer has no spare bytes, so the comparison covers exactly the len bytes that were
        // enciphered.
        std::vector<unsigned char> back(static_cast<size_t>(len));
        EXPECT_EQ(AES_128_CFB_Decrypt(SP_KEY.data(), SP_IV.data(), out.data(), len, back.data()),
                  len);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), SP_PLAIN.begin())) << "len " << len;
    }
}

TEST(AesCfb, TwentyOneByteMessageRoundTrips)
{
    // Twenty characters and the terminator make 21 bytes: one full block and five bytes of a
    // second.
    const unsigned char msg[21] = "fingerprint template";
    unsigned char enc[21];
    unsigned char dec[21];
    EXPECT_EQ(AES_128_CFB_Encrypt(SP_KEY.data(), SP_IV.data(), msg, 21, enc), 21);
    EXPECT_NE(memcmp(enc, msg, 21), 0);
    EXPECT_EQ(AES_128_CFB_Decrypt(SP_KEY.data(), SP_IV.data(), enc, 21, dec), 21);
    EXPECT_EQ(memcmp(dec, msg, 21), 0);
}

TEST(AesCfb, ZeroOrNegativeLengthWritesNothing)
{
    unsigned char out[8];
    memset(out, 0x5a, sizeof out);
    // Lengths below zero count as nothing to do and return 0, not an error code. -16 is included
    // because it is a whole number of blocks.
    for (int len : {0, -1, -16}) {
        EXPECT_EQ(AES_128_CFB_Encrypt(SP_KEY.data(), SP_IV.data(), SP_PLAIN.data(), len, out), 0);
        EXPECT_EQ(AES_128_CFB_Decrypt(SP_KEY.data(), SP_IV.data(), SP_PLAIN.data(), len, out), 0);
    }
    for (unsigned char b : out)
        EXPECT_EQ(b, 0x5a);
}

TEST(AesCfb, InPlaceMatchesSeparateBuffers)
{
    std::vector<unsigned char> buf = SP_PLAIN;
    // Input and output are the same buffer. When decrypting this way, a ciphertext block must be
    // kept for the next keystream block before the plaintext overwrites it.
    AES_128_CFB_Encrypt(SP_KEY.data(), SP_IV.data(), buf.data(), 64, buf.data());
    EXPECT_EQ(buf, SP_CIPHER);
    AES_128_CFB_Decrypt(SP_KEY.data(), SP_IV.data(), buf.data(), 64, buf.data());
    EXPECT_EQ(buf, SP_PLAIN);
}

/* ---- the back end's wrappers ---- */

/* A heap copy of exactly strlen+1 bytes, so that reading past the key text's
 * terminator is caught by the address sanitizer. */
struct KeyText {
    // The object owns the strdup copy and frees it at the end of its scope. Copying a KeyText
    // would free the same pointer twice, so the tests keep it as a local variable.
    explicit KeyText(const char *text) : p(strdup(text)) {}
    ~KeyText() { free(p); }
    char *p;
};

// Makes a repeatable message whose bytes do not recur within 256 positions, since 37 is odd. The
// first three bytes are 11, 48 and 85.
std::vector<unsigned char> message(int len)
{
    std::vector<unsigned char> m(static_cast<size_t>(len));
    for (int i = 0; i < len; i++)
        m[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 37 + 11);
    return m;
}

TEST(AesWrappers, EveryLengthFromOneTo64RoundTrips)
{
    KeyText key("Keep this finger data secret.");
    for (int len = 1; len <= 64; len++) {
        const std::vector<unsigned char> plain = message(len);
        std::vector<unsigned char> enc(static_cast<size_t>(len));
        std::vector<unsigned char> dec(static_cast<size_t>(len));
        // The wrappers return 0 for success, unlike the AES_128_CFB functions, which return the
        // length.
        ASSERT_EQ(community_internal_aes_encrypt(plain.data(), len, key.p, enc.data()), 0);
        // Key text and vector are fixed, so this gives the same outcome in each run. At length 1
        // it depends on the first keystream byte not being zero.
        EXPECT_NE(enc, plain) << "len " << len;
        ASSERT_EQ(community_internal_aes_decrypt(enc.data(), len, key.p, dec.data()), 0);
        EXPECT_EQ(dec, plain) << "len " << len;
    }
}

/* Two blocks of wrapper output show it is CFB128 under the zero-extended key:
 * the second keystream block is the encipherment of the first ciphertext block. */
void expect_cfb_under(const char *key_text, const std::vector<unsigned char> &key16)
{
    KeyText key(key_text);
    const std::vector<unsigned char> plain = message(32);
    std::vector<unsigned char> enc(32);
    ASSERT_EQ(community_internal_aes_encrypt(plain.data(), 32, key.p, enc.data()), 0);
    const std::vector<unsigned char> c1(enc.begin(), enc.begin() + 16);
    // In CFB128 the second ciphertext block is P2 ^ E(C1). XORing it with the plaintext therefore
    // yields E(C1), which tests the key without knowing the wrapper's initial vector.
    const std::vector<unsigned char> stream2 = encipher_block(key16, c1);
    for (size_t i = 0; i < 16; i++)
        EXPECT_EQ(enc[16 + i] ^ plain[16 + i], stream2[i]) << key_text << " byte " << i;
}

TEST(AesWrappers, KeyIsTheFirst16BytesOfTheText)
{
    std::vector<unsigned char> k16(16);
    memcpy(k16.data(), "0123456789abcdef", 16);
    expect_cfb_under("0123456789abcdef", k16);
    // The first 16 characters are those of the line above, so the same key is expected and the
    // rest of the text must have no effect.
    expect_cfb_under("0123456789abcdefXYZ and more", k16);
}

TEST(AesWrappers, ShortKeyTextIsZeroExtended)
{
    std::vector<unsigned char> k16(16, 0);
    // The expected key is 0x61, 0x62, 0x63 followed by 13 zero bytes.
    memcpy(k16.data(), "abc", 3);
    expect_cfb_under("abc", k16);
    expect_cfb_under("", std::vector<unsigned char>(16, 0));
    std::vector<unsigned char> nl(16, 0);
    // A newline counts as key material: the text is not trimmed, so the first key byte is 0x0a.
    nl[0] = '\n';
    expect_cfb_under("\n", nl);
}

TEST(AesWrappers, BothWrappersUseTheSameFixedVector)
{
    KeyText key("another key text");
    const std::vector<unsigned char> plain = message(40);
    std::vector<unsigned char> a(40), b(40);
    community_internal_aes_encrypt(plain.data(), 40, key.p, a.data());
    community_internal_aes_encrypt(plain.data(), 40, key.p, b.data());
    // Equal output from two calls shows that the vector neither varies per call nor carries over
    // from the call before.
    EXPECT_EQ(a, b);
    /* CFB is its own keystream both ways: deciphering the plaintext with the
     * same vector gives the same first block as enciphering it. */
    community_internal_aes_decrypt(plain.data(), 40, key.p, b.data());
    // Only the first 16 bytes can agree. After that encryption feeds back its own output, while
    // decryption feeds back its input, here the plaintext.
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 16, b.begin()));
}

TEST(AesWrappers, NullArgumentsGiveMinusOneAndTouchNothing)
{
    KeyText key("secret");
    const std::vector<unsigned char> plain = message(20);
    using Wrapper = int (*)(const unsigned char *, int, const char *, unsigned char *);
    // Both wrappers share one signature, so a single loop puts them through the same null checks.
    for (Wrapper w : {community_internal_aes_encrypt, community_internal_aes_decrypt}) {
        // A fresh buffer per wrapper shows that a refused call writes nothing, even where the
        // output pointer is valid.
        std::vector<unsigned char> out(20, 0x77);
        EXPECT_EQ(w(nullptr, 20, key.p, out.data()), -1);
        EXPECT_EQ(w(plain.data(), 20, nullptr, out.data()), -1);
        EXPECT_EQ(w(plain.data(), 20, key.p, nullptr), -1);
        EXPECT_EQ(out, std::vector<unsigned char>(20, 0x77));
    }
}

TEST(AesWrappers, LengthZeroSucceedsAndWritesNothing)
{
    KeyText key("secret");
    unsigned char in[4] = {1, 2, 3, 4};
    unsigned char out[4] = {9, 9, 9, 9};
    // Zero length is a success, apart from the -1 that null arguments give.
    EXPECT_EQ(community_internal_aes_encrypt(in, 0, key.p, out), 0);
    EXPECT_EQ(community_internal_aes_decrypt(in, 0, key.p, out), 0);
    for (unsigned char b : out)
        EXPECT_EQ(b, 9);
}

/* A sample text as the release before the OpenSSL cipher stored it: Base64 of
 * the CFB128 encipherment, under the default key text, of 301 bytes (every byte
 * value, then a text). Records already in users' databases must stay readable. */
const char STORED_SAMPLE[] =
    "dPzAWDI8M7t02VboqZOXJapKQKcS21eBgfWxAVzgNCssfLPnTv59jZw/rp6xQxx1F6ZwaszZ64be8Ckp5dHai4X9"
    "QaYk0dNTXm1a/h4aMDOIC+gofgZWYZis+ArMIggTa4jk+9xvbJygacv9tQrxJqOq/K3u1jcPTsuaqX7aYCJVdbbu"
    "DIsV7AxunDw2WWDyEQ6ZcA0ryNJXPAlMDmJJmESBkH0r349nxm4lKp/ms5JT2U8DYGtD29MJw+IUBtPurxbI4OzT"
    "HRVENIApx/+JgaHRth+0NCr4pX0ndxItmaALzp6y82sc6Oaerf2i4bqPDZvU6/CbxUu478YJxQf9OGElOkGPKqzN"
    "UEWqxorzGa5TLbqE57ho/MCrkWLh6iYr/dLzITC+JSXo1XgUgQ==";

std::vector<unsigned char> stored_plain()
{
    std::vector<unsigned char> plain(256);
    for (int i = 0; i < 256; i++)
        plain[i] = static_cast<unsigned char>(i);
    const std::string tail = "vuro2549 stored print sample of the release before OpenSSL";
    // The 256 byte values and the first 45 characters of the text make the 301 bytes that the
    // stored sample decodes to.
    plain.insert(plain.end(), tail.begin(), tail.begin() + 45);
    return plain;
}

TEST(AesWrappers, ARecordStoredByTheEarlierReleaseStillDecrypts)
{
    gsize len = 0;
    guchar *enc = g_base64_decode(STORED_SAMPLE, &len);
    ASSERT_EQ(len, 301u);
    const std::vector<unsigned char> plain = stored_plain();
    std::vector<unsigned char> out(len);
    EXPECT_EQ(community_internal_aes_decrypt(enc, static_cast<int>(len),
                                             "Keep this finger data secret.", out.data()),
              0);
    EXPECT_EQ(out, plain);
    /* and the same bytes are written today */
    EXPECT_EQ(community_internal_aes_encrypt(plain.data(), 301, "Keep this finger data secret.",
                                             out.data()),
              0);
    // With a fixed key and vector the encryption is deterministic, so the new ciphertext can be
    // compared byte for byte with the stored one.
    EXPECT_EQ(out, std::vector<unsigned char>(enc, enc + len));
    g_free(enc);
}

} // namespace
