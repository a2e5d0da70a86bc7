/*
 * Print data: libfprint 2's serialised FpPrint. The buffer handed out is
 * malloc'd, as 0.x callers release it with free().
 */
#include <stdlib.h>
#include <string.h>

#include "fp_internal.h"

extern "C" {

size_t fp_print_data_get_data(struct fp_print_data *data, unsigned char **ret)
{
    if (ret == nullptr)
        return 0;
    *ret = nullptr;
    if (data == nullptr || data->print == nullptr)
        return 0;
    guchar *bytes = nullptr;
    gsize len = 0;
    GError *error = nullptr;
    if (!fp_print_serialize(data->print, &bytes, &len, &error)) {
        g_warning("fp_print_data_get_data: %s", error != nullptr ? error->message : "?");
        g_clear_error(&error);
        return 0;
    }
    *ret = static_cast<unsigned char *>(malloc(len));
    if (*ret == nullptr) {
        g_free(bytes);
        return 0;
    }
    memcpy(*ret, bytes, len);
    g_free(bytes);
    return len;
}

struct fp_print_data *fp_print_data_from_data(unsigned char *buf, size_t buflen)
{
    if (buf == nullptr || buflen == 0)
        return nullptr;
    GError *error = nullptr;
    FpPrint *print = fp_print_deserialize(buf, buflen, &error);
    if (print == nullptr) {
        g_clear_error(&error);
        return nullptr;
    }
    auto *pd = g_new0(struct fp_print_data, 1);
    pd->print = print;
    return pd;
}

void fp_print_data_free(struct fp_print_data *data)
{
    if (data == nullptr)
        return;
    g_clear_object(&data->print);
    g_free(data);
}

} // extern "C"
