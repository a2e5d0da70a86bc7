/*
 * What the units of the host library share and do not export.
 */
#ifndef BIO_INTERNAL_H
#define BIO_INTERNAL_H

#include "biometric_common.h"

#ifndef BIO_TEXT_DOMAIN
#define BIO_TEXT_DOMAIN "biometric-authentication"
#endif

/* Host texts of the codes; never null. */
const char *bio_status_text(int status);
const char *bio_result_text(int result);
const char *bio_notify_text(int mid);
/* "Unknown code N", in a per-thread buffer. */
const char *bio_text_unknown_code(int code);

/* Formats a message into `buf` of `size` bytes, cut and terminated; a null buffer is left alone. */
void bio_set_error(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

#endif
