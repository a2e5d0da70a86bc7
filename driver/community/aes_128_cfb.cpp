/*
 * AES-128 in CFB128 mode for the generic back end's stored prints.
 *
 * The cipher itself is OpenSSL's (EVP aes-128-cfb128, constant time, AES-NI
 * where the processor has it); this file keeps the interface the back end and
 * its callers have always used, and the step functions of the block cipher for
 * those who call them directly. Calls share no state.
 */
#include "aes_128_cfb.h"

#include <string.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace
{

constexpr int AES_BLOCK = 16;
constexpr int AES_ROUNDS = 10;
constexpr int AES_KEY_LEN = 16;

/* The back end's initialisation vector; the same for both directions. */
constexpr unsigned char COMMUNITY_IV[AES_BLOCK] = {0x3d, 0x91, 0x5e, 0x27, 0xc4, 0x08, 0xb6, 0x7a,
                                                   0x52, 0xe9, 0x1f, 0xa3, 0x60, 0xdc, 0x45, 0x8b};

constexpr unsigned char SBOX[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

/* Round constants x^(i-1) in GF(2^8), index i = 1..10. */
constexpr unsigned char RCON[AES_ROUNDS + 1] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10,
                                                0x20, 0x40, 0x80, 0x1b, 0x36};

/* The column-by-column layout shared by key, state and blocks. */
void block_to_state(const unsigned char *block, unsigned char state[][4])
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            state[r][c] = block[r + 4 * c];
}

void state_to_block(unsigned char state[][4], unsigned char *block)
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            block[r + 4 * c] = state[r][c];
}

unsigned char xtime(unsigned char b)
{
    return static_cast<unsigned char>((b << 1) ^ ((b & 0x80) ? 0x1b : 0x00));
}

/* Either direction of CFB128 through OpenSSL's constant-time AES. The output
 * may be the input buffer: EVP's CFB takes each input byte before it writes
 * the output byte. */
int cfb128(const unsigned char *key, const unsigned char *iv, const unsigned char *inData,
           int inLen, unsigned char *outData, bool decrypt)
{
    if (inLen <= 0)
        return 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    int tail = 0;
    bool ok =
        ctx != nullptr &&
        EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv, decrypt ? 0 : 1) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
        EVP_CipherUpdate(ctx, outData, &written, inData, inLen) == 1 &&
        EVP_CipherFinal_ex(ctx, outData + written, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        /* Only an exhausted process gets here: leave nothing half done. */
        memset(outData, 0, static_cast<size_t>(inLen));
        return 0;
    }
    return written + tail;
}

void community_build_iv(unsigned char iv[AES_BLOCK])
{
    memcpy(iv, COMMUNITY_IV, AES_BLOCK);
}

/* The first 16 bytes of the key text; a shorter text is zero-extended. */
void community_build_key(const char *text, unsigned char key[AES_KEY_LEN])
{
    memset(key, 0, AES_KEY_LEN);
    memcpy(key, text, strnlen(text, AES_KEY_LEN));
}

int community_aes(const unsigned char *in, int len, const char *key, unsigned char *out,
                  bool decrypt)
{
    if (in == nullptr || key == nullptr || out == nullptr)
        return -1;
    unsigned char iv[AES_BLOCK];
    unsigned char k[AES_KEY_LEN];
    community_build_iv(iv);
    community_build_key(key, k);
    if (decrypt)
        AES_128_CFB_Decrypt(k, iv, in, len, out);
    else
        AES_128_CFB_Encrypt(k, iv, in, len, out);
    return 0;
}

} // namespace

extern "C" {

unsigned char FFmul(unsigned char a, unsigned char b)
{
    unsigned char powers[4];
    powers[0] = b;
    for (int i = 1; i < 4; i++)
        powers[i] = xtime(powers[i - 1]);
    unsigned char product = 0;
    for (int i = 0; i < 4; i++)
        if ((a >> i) & 0x01)
            product ^= powers[i];
    return product;
}

void keyExpansion(const unsigned char *key, unsigned char w[][4][4])
{
    block_to_state(key, w[0]);
    for (int i = 1; i <= AES_ROUNDS; i++) {
        for (int j = 0; j < 4; j++) {
            unsigned char t[4];
            for (int r = 0; r < 4; r++)
                t[r] = (j == 0) ? w[i - 1][r][3] : w[i][r][j - 1];
            if (j == 0) {
                const unsigned char first = t[0];
                for (int r = 0; r < 3; r++)
                    t[r] = SBOX[t[r + 1]];
                t[3] = SBOX[first];
                t[0] ^= RCON[i];
            }
            for (int r = 0; r < 4; r++)
                w[i][r][j] = static_cast<unsigned char>(w[i - 1][r][j] ^ t[r]);
        }
    }
}

void subBytes(unsigned char state[][4])
{
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            state[r][c] = SBOX[state[r][c]];
}

void shiftRows(unsigned char state[][4])
{
    for (int r = 1; r < 4; r++) {
        unsigned char row[4];
        for (int c = 0; c < 4; c++)
            row[c] = state[r][(c + r) % 4];
        memcpy(state[r], row, 4);
    }
}

void mixColumns(unsigned char state[][4])
{
    for (int c = 0; c < 4; c++) {
        unsigned char col[4];
        for (int r = 0; r < 4; r++)
            col[r] = state[r][c];
        for (int r = 0; r < 4; r++)
            state[r][c] = FFmul(0x02, col[r]) ^ FFmul(0x03, col[(r + 1) % 4]) ^ col[(r + 2) % 4] ^
                          col[(r + 3) % 4];
    }
}

void addRoundKey(unsigned char state[][4], unsigned char k[][4])
{
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            state[r][c] ^= k[r][c];
}

unsigned char *cipher(const unsigned char *input, unsigned char *output, unsigned char w[][4][4])
{
    /* The first round key is the cipher key itself: encipher with it through
     * OpenSSL rather than by table look-ups whose timing follows the data. */
    unsigned char key[AES_KEY_LEN];
    state_to_block(w[0], key);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    bool ok = ctx != nullptr &&
              EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, output, &n, input, AES_BLOCK) == 1 && n == AES_BLOCK;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok)
        memset(output, 0, AES_BLOCK);
    return output;
}

int AES_128_CFB_Encrypt(const unsigned char *key, const unsigned char *iv,
                        const unsigned char *inData, int inLen, unsigned char *outData)
{
    return cfb128(key, iv, inData, inLen, outData, false);
}

int AES_128_CFB_Decrypt(const unsigned char *key, const unsigned char *iv,
                        const unsigned char *inData, int inLen, unsigned char *outData)
{
    return cfb128(key, iv, inData, inLen, outData, true);
}

int community_internal_aes_encrypt(const unsigned char *in, int len, const char *key,
                                   unsigned char *out)
{
    return community_aes(in, len, key, out, false);
}

int community_internal_aes_decrypt(const unsigned char *in, int len, const char *key,
                                   unsigned char *out)
{
    return community_aes(in, len, key, out, true);
}

} // extern "C"
