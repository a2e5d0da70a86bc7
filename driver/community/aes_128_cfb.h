/*
 * AES-128 (FIPS-197) in cipher feedback mode with a 128-bit segment (CFB128),
 * no padding: the cipher the generic libfprint back end puts around every
 * serialised print before the print goes into the host's feature database.
 *
 * The block routines work on a 4x4 state indexed [row][column]; a 16-byte
 * block fills it column by column.
 */
#ifndef AES_128_CFB_H
#define AES_128_CFB_H

#ifdef __cplusplus
extern "C" {
#endif

#define COMMUNITY_AES_API __attribute__((visibility("default")))

/* Expands the 16-byte key into the 11 round keys w[round][row][column]. */
COMMUNITY_AES_API void keyExpansion(const unsigned char *key, unsigned char w[][4][4]);
/* Forward AES-128 of one 16-byte block; returns output. */
COMMUNITY_AES_API unsigned char *cipher(const unsigned char *input, unsigned char *output,
                                        unsigned char w[][4][4]);
COMMUNITY_AES_API void subBytes(unsigned char state[][4]);
COMMUNITY_AES_API void shiftRows(unsigned char state[][4]);
COMMUNITY_AES_API void mixColumns(unsigned char state[][4]);
COMMUNITY_AES_API void addRoundKey(unsigned char state[][4], unsigned char k[][4]);
/* Product of a (below 16) and b in GF(2^8) modulo the AES polynomial. */
COMMUNITY_AES_API unsigned char FFmul(unsigned char a, unsigned char b);

/* CFB128 over inLen bytes with a 16-byte key and vector; returns the bytes
 * written to outData (inLen, or 0 for a length of 0 or less). */
COMMUNITY_AES_API int AES_128_CFB_Encrypt(const unsigned char *key, const unsigned char *iv,
                                          const unsigned char *inData, int inLen,
                                          unsigned char *outData);
COMMUNITY_AES_API int AES_128_CFB_Decrypt(const unsigned char *key, const unsigned char *iv,
                                          const unsigned char *inData, int inLen,
                                          unsigned char *outData);

/* The back end's wrappers: key is the key text of the "AESKey" setting (its
 * first 16 bytes; a shorter text is extended with zero bytes), the vector is
 * the back end's fixed one. 0, or -1 when in, key or out is null (nothing is
 * written then). */
COMMUNITY_AES_API int community_internal_aes_encrypt(const unsigned char *in, int len,
                                                     const char *key, unsigned char *out);
COMMUNITY_AES_API int community_internal_aes_decrypt(const unsigned char *in, int len,
                                                     const char *key, unsigned char *out);

#ifdef __cplusplus
}
#endif

#endif
