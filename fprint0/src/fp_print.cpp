/*
 * Print data: libfprint 2's serialised FpPrint. The buffer handed out is
 * malloc'd, as 0.x callers release it with free().
 */
#include <stdlib.h>
#include <string.h>

#include "fp_internal.h"

namespace
{

/* libfprint 2's serialised print: this magic, then a GVariant of this type. */
constexpr char PRINT_MAGIC[] = "FP3";
constexpr size_t PRINT_MAGIC_LEN = 3;
constexpr char PRINT_VARIANT_TYPE[] = "(issbymsmsia{sv}v)";

/*
 * libfprint hands stored bytes straight to GLib, which aborts the process on
 * some GVariant data that is not in normal form (a cut or altered record, for
 * instance). Such data is refused here before libfprint sees it.
 */
bool print_bytes_well_formed(const unsigned char *buf, size_t buflen)
{
    if (buflen <= PRINT_MAGIC_LEN || memcmp(buf, PRINT_MAGIC, PRINT_MAGIC_LEN) != 0)
        return false;
    GBytes *bytes = g_bytes_new(buf + PRINT_MAGIC_LEN, buflen - PRINT_MAGIC_LEN);
    GVariant *value = g_variant_new_from_bytes(G_VARIANT_TYPE(PRINT_VARIANT_TYPE), bytes, FALSE);
    g_variant_ref_sink(value);
    const bool normal = g_variant_is_normal_form(value);
    g_variant_unref(value);
    g_bytes_unref(bytes);
    return normal;
}

} // namespace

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
    if (buf == nullptr || !print_bytes_well_formed(buf, buflen))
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
