/*
 * The generic back end's decode of a stored print, the text of a host
 * record: Base64, AES-128-CFB, then the print rebuilt by libfprint. The first
 * byte picks what the rest is:
 *   even: the serialised print itself, enciphered and encoded here first so
 *         that mutations reach the print check behind the cipher;
 *   odd:  the stored text as it is (Base64 of anything).
 */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "aes_128_cfb.h"
#include "biometric_host.h"
#include "community_internal.h"
#include "fprint0/fprint.h"

namespace
{

const char kKey[] = "fuzzing key text";

std::string stored_text(const uint8_t *plain, size_t size)
{
    std::vector<unsigned char> enc(size + 1);
    community_internal_aes_encrypt(plain, static_cast<int>(size), kKey, enc.data());
    std::vector<char> text(4 * ((size + 2) / 3) + 1);
    bio_base64_encode(enc.data(), text.data(), static_cast<int>(size));
    return text.data();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* Refused records are warned about in the host log; keep the output quiet. */
    bio_set_print_level(BIO_PRINT_LEVEL_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    std::string text = (data[0] & 1)
                           ? std::string(reinterpret_cast<const char *>(data + 1), size - 1)
                           : stored_text(data + 1, size - 1);
    struct fp_print_data *print = community::community_rebuild_print(text.c_str(), kKey);
    fp_print_data_free(print);
    return 0;
}
