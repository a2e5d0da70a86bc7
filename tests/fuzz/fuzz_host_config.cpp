/*
 * The host configuration file and the generic back end's key file. The input
 * is the configuration text, then (after the first "\n--key--\n", if any) the
 * bytes of the key file. The host loads the configuration and reads its
 * settings; the back end reads the "AESKey" setting (pointed at the key file
 * when the configuration names none) and the key text from the file.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "biometric_host.h"
#include "community_ops.h"

namespace
{

const char kSeparator[] = "\n--key--\n";
std::string g_dir;

void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/vuro-fuzz-config.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    g_dir = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string conf_path = g_dir + "/biohost.conf";
    const std::string key_path = g_dir + "/vuro2549.key";
    const uint8_t *key = static_cast<const uint8_t *>(
        memmem(data, size, kSeparator, sizeof kSeparator - 1));
    size_t conf_size = key ? static_cast<size_t>(key - data) : size;
    write_file(conf_path, data, conf_size);
    if (key) {
        key += sizeof kSeparator - 1;
        write_file(key_path, key, static_cast<size_t>(data + size - key));
    } else {
        unlink(key_path.c_str());
    }

    char err[256];
    if (bio_host_load_config(conf_path.c_str(), err, sizeof err) != 0)
        return 0;
    /* The configuration may set the print level: keep the output quiet. */
    bio_set_print_level(BIO_PRINT_LEVEL_ERROR);
    (void)bio_get_ops_timeout_ms();
    (void)bio_host_get_db_path();

    bio_dev dev = {};
    dev.device_name = const_cast<char *>("vuro2549");
    GKeyFile *conf = bio_host_get_config();
    (void)bio_dev_is_enable(&dev, conf);
    if (!g_key_file_has_key(conf, dev.device_name, "AESKey", nullptr))
        g_key_file_set_string(conf, dev.device_name, "AESKey", key_path.c_str());
    community_fpdev priv = {};
    dev.dev_priv = &priv;
    community_para_config(&dev, conf);
    free(priv.aes_key);
    return 0;
}
