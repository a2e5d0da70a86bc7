/*
 * Base64 (standard alphabet, '=' padding) through GLib. GLib's decoder skips
 * characters outside the alphabet, so a text is checked whole before it is
 * decoded: a stored feature that is not Base64 is reported, never half read.
 */
#include <string.h>

#include <glib.h>

#include "biometric_common.h"

namespace
{

constexpr size_t kQuantum = 4;
constexpr size_t kMaxPadding = 2;

bool is_alphabet(char c)
{
    return g_ascii_isalnum(c) || c == '+' || c == '/';
}

/* Whole quanta of the alphabet, with at most two '=' at the very end. */
bool is_base64_text(const char *in, size_t len)
{
    if (len % kQuantum != 0)
        return false;
    size_t padding = 0;
    while (padding < len && in[len - 1 - padding] == '=')
        padding++;
    if (padding > kMaxPadding)
        return false;
    for (size_t i = 0; i < len - padding; i++)
        if (!is_alphabet(in[i]))
            return false;
    return true;
}

} // namespace

extern "C" {

int bio_base64_encode(const unsigned char *in, char *out, int len)
{
    if (!out)
        return -1;
    out[0] = '\0';
    if (len < 0 || (len > 0 && !in))
        return -1;
    gint state = 0;
    gint save = 0;
    gsize n = g_base64_encode_step(in, (gsize)len, FALSE, out, &state, &save);
    n += g_base64_encode_close(FALSE, out + n, &state, &save);
    out[n] = '\0';
    return (int)n;
}

int bio_base64_decode(const char *in, unsigned char *out)
{
    if (!in || !out)
        return -1;
    size_t len = strlen(in);
    if (!is_base64_text(in, len))
        return -1;
    gint state = 0;
    guint save = 0;
    return (int)g_base64_decode_step(in, len, out, &state, &save);
}

} // extern "C"
