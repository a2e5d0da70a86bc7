/*
 * Fuzzing helpers for algorithm templates: a mutated template would almost
 * never get past its checksum, so the fuzz targets write the checksum the
 * library expects over whatever header and payload the mutation left. The
 * library's checksum is the standard CRC-32 (zlib's): over the header without
 * its checksum field, then the payload that the header announces.
 */
#ifndef FUZZ_TEMPLATE_SEAL_H
#define FUZZ_TEMPLATE_SEAL_H

#include <stdint.h>
#include <string.h>
#include <zlib.h>

namespace fuzz
{

constexpr size_t kTemplateBytes = 28000;
constexpr size_t kHeaderBytes = 32;
constexpr size_t kPayloadField = 16;
constexpr size_t kChecksumField = 24;

inline uint32_t le32(const unsigned char *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

/* Copies up to a template's worth of `data` into `out` (zero-filled) and
 * writes the checksum its header and payload call for. */
inline void seal_template(const uint8_t *data, size_t size, unsigned char out[kTemplateBytes])
{
    memset(out, 0, kTemplateBytes);
    if (size > 0)
        memcpy(out, data, size < kTemplateBytes ? size : kTemplateBytes);
    uint32_t payload = le32(out + kPayloadField);
    if (payload > kTemplateBytes - kHeaderBytes)
        return;
    uLong c = crc32(0L, out, kChecksumField);
    c = crc32(c, out + kChecksumField + 4, kHeaderBytes - kChecksumField - 4);
    c = crc32(c, out + kHeaderBytes, payload);
    for (int i = 0; i < 4; i++)
        out[kChecksumField + i] = static_cast<unsigned char>(c >> (8 * i));
}

} // namespace fuzz

#endif
