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

/* The print kinds libfprint 2 stores: its own minutiae (NBIS) and a driver's
 * raw data. */
constexpr gint32 PRINT_TYPE_RAW = 1;
constexpr gint32 PRINT_TYPE_NBIS = 2;
/* The enroll date of a print that has none. */
constexpr gint32 PRINT_NO_DATE = G_MININT32;
/* NBIS payload: a list of minutiae tables, each three columns (x, y, theta)
 * of the same length, at most this many rows. */
constexpr char NBIS_PAYLOAD_TYPE[] = "(a(aiaiai))";
constexpr gsize NBIS_MAX_MINUTIAE = 200;

bool nbis_payload_valid(GVariant *payload)
{
    if (!g_variant_is_of_type(payload, G_VARIANT_TYPE(NBIS_PAYLOAD_TYPE)))
        return false;
    GVariant *tables = g_variant_get_child_value(payload, 0);
    bool ok = true;
    const gsize count = g_variant_n_children(tables);
    for (gsize i = 0; ok && i < count; i++) {
        GVariant *table = g_variant_get_child_value(tables, i);
        gsize rows[3];
        for (gsize c = 0; c < 3; c++) {
            GVariant *column = g_variant_get_child_value(table, c);
            rows[c] = g_variant_n_children(column);
            g_variant_unref(column);
        }
        ok = rows[0] == rows[1] && rows[1] == rows[2] && rows[0] <= NBIS_MAX_MINUTIAE;
        g_variant_unref(table);
    }
    g_variant_unref(tables);
    return ok;
}

/* Every field libfprint reads of a print in normal form, checked as libfprint
 * will read it: GLib ends the process on a payload of another shape than the
 * print type announces, and warns on a finger or date out of range. */
bool print_fields_valid(GVariant *value)
{
    gint32 type = 0;
    guint8 finger = 0;
    gint32 julian = 0;
    GVariant *payload = nullptr;
    g_variant_get_child(value, 0, "i", &type);
    g_variant_get_child(value, 4, "y", &finger);
    g_variant_get_child(value, 7, "i", &julian);
    g_variant_get_child(value, 9, "v", &payload);
    bool ok = finger <= FP_FINGER_LAST &&
              (julian == PRINT_NO_DATE || (julian > 0 && g_date_valid_julian(julian)));
    if (ok && type == PRINT_TYPE_NBIS)
        ok = nbis_payload_valid(payload);
    else if (ok)
        ok = type == PRINT_TYPE_RAW && g_variant_is_of_type(payload, G_VARIANT_TYPE_VARIANT);
    g_variant_unref(payload);
    return ok;
}

/*
 * libfprint hands stored bytes straight to GLib, which aborts the process on
 * data that is not in normal form (a cut or altered record, for instance) and
 * on well-formed data of an unexpected shape. Such data is refused here,
 * before libfprint sees it.
 */
bool print_bytes_well_formed(const unsigned char *buf, size_t buflen)
{
    if (buflen <= PRINT_MAGIC_LEN || memcmp(buf, PRINT_MAGIC, PRINT_MAGIC_LEN) != 0)
        return false;
    GBytes *bytes = g_bytes_new(buf + PRINT_MAGIC_LEN, buflen - PRINT_MAGIC_LEN);
    GVariant *value = g_variant_new_from_bytes(G_VARIANT_TYPE(PRINT_VARIANT_TYPE), bytes, FALSE);
    g_variant_ref_sink(value);
    const bool ok = g_variant_is_normal_form(value) && print_fields_valid(value);
    g_variant_unref(value);
    g_bytes_unref(bytes);
    return ok;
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
