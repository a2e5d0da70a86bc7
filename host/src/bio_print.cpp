/*
 * The host log: lines printed to a stream, filtered by level (syslog numbers,
 * 3 error .. 7 debug). The level is read by every thread that logs.
 */
#include <stdarg.h>
#include <stdio.h>

#include "biometric_common.h"

namespace
{

// The starting level lets notice, warning and error lines through and drops info and debug. Access
// it only through the atomic getter and setter below, since threads log while another may change
// it.
int g_bio_print_level = BIO_PRINT_LEVEL_NOTICE;

// Common body of the five named printers, which always write to stdout.
int print_at(int level, const char *format, va_list args)
{
    return bio_vprint_by_level(level, stdout, format, args);
}

} // namespace

extern "C" {

void bio_set_print_level(int level)
{
    // Relaxed order is enough because the level guards no other data; a thread may filter a few
    // more lines by the old value.
    __atomic_store_n(&g_bio_print_level, level, __ATOMIC_RELAXED);
}

int bio_get_print_level(void)
{
    return __atomic_load_n(&g_bio_print_level, __ATOMIC_RELAXED);
}

// Returns 0 for a dropped line, otherwise vfprintf's count, negative when the write fails. No
// newline is added, so the format has to bring its own. `args` is used up by the call: the caller
// may only va_end it.
int bio_vprint_by_level(int level, FILE *stream, const char *format, va_list args)
{
    // Higher numbers are more detailed: at level 5 a message of level 6 is dropped and one of
    // level 5 is printed.
    if (!format || level > bio_get_print_level())
        return 0;
    return vfprintf(stream ? stream : stdout, format, args);
}

int bio_print_by_level(int level, FILE *stream, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = bio_vprint_by_level(level, stream, format, args);
    va_end(args);
    return n;
}

// Variadic arguments cannot be passed on to another `...` function, so each printer opens its own
// va_list and hands that down.
#define BIO_DEFINE_PRINT(name, level)                                                              \
    int name(const char *format, ...)                                                              \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        int n = print_at(level, format, args);                                                     \
        va_end(args);                                                                              \
        return n;                                                                                  \
    }

BIO_DEFINE_PRINT(bio_print_debug, BIO_PRINT_LEVEL_DEBUG)
BIO_DEFINE_PRINT(bio_print_info, BIO_PRINT_LEVEL_INFO)
BIO_DEFINE_PRINT(bio_print_notice, BIO_PRINT_LEVEL_NOTICE)
BIO_DEFINE_PRINT(bio_print_warning, BIO_PRINT_LEVEL_WARNING)
BIO_DEFINE_PRINT(bio_print_error, BIO_PRINT_LEVEL_ERROR)

} // extern "C"
