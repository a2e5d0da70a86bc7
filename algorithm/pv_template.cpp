/*
 * Encoding, decoding and checking of templates.
 */
#include "pv_template.h"

#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

namespace pv
{
namespace
{

// Turns a Template into its byte form and back, both directions reading the offsets below, so a
// change to one side has to be made on the other. encode clears the buffer, writes header and
// captures, then computes the checksum last. decode reads nothing until stored_checksum has
// accepted header, sizes and checksum. A decoded capture keeps its full-resolution ridge map as
// packed bits until full_view expands it, and encode_sub can write those bits back unexpanded.
constexpr std::size_t kOffMagic = 0, kOffVersion = 4, kOffHeader = 6, kOffWidth = 8,
                      kOffHeight = 10, kOffCount = 12, kOffPayload = 16, kOffStamp = 20,
                      kOffChecksum = 24;
constexpr int kLevels = 15; /* nibble codes 1..15; 0 is background */
/* Pose fields of a sub-template header: angle in hundredths of a degree,
 * shifts in sixteenths of a half-resolution pixel, each a signed 16-bit. */
constexpr std::size_t kOffPoseAngle = 8, kOffPoseX = 10, kOffPoseY = 12;
constexpr float kAngleUnit = 100.f, kShiftUnit = 16.f;

void put16(unsigned char *p, std::uint32_t v)
{
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
}
void put32(unsigned char *p, std::uint32_t v)
{
    put16(p, v & 0xffff);
    put16(p + 2, v >> 16);
}
std::uint32_t get16(const unsigned char *p)
{
    return p[0] | (p[1] << 8);
}
// get16 returns an unsigned 32-bit value, so shifting the upper half by 16 cannot overflow a
// signed int.
std::uint32_t get32(const unsigned char *p)
{
    return get16(p) | (get16(p + 2) << 16);
}

struct CrcTable {
    std::uint32_t v[256];
    CrcTable()
    {
        for (std::uint32_t i = 0; i < 256; i++) {
            std::uint32_t c = i;
            // Eight steps of the reflected CRC-32 division; 0u - (c & 1u) is all ones when the low
            // bit is set and zero otherwise, which applies the polynomial without a branch.
            for (int k = 0; k < 8; k++)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            v[i] = c;
        }
    }
};

// Inverts the value on entry and on exit, so passing one call's result to the next gives the CRC
// of the pieces joined together; checksum_of relies on this.
std::uint32_t crc32(std::uint32_t crc, const unsigned char *p, std::size_t n)
{
    static const CrcTable table;
    crc = ~crc;
    while (n--)
        crc = table.v[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Skips the four checksum bytes themselves but covers the rest of the header and the payload.
// Bytes after the payload are not covered.
std::uint32_t checksum_of(const unsigned char *buf, std::size_t payload)
{
    std::uint32_t c = crc32(0, buf, kOffChecksum);
    c = crc32(c, buf + kOffChecksum + 4, kHeaderSize - kOffChecksum - 4);
    return crc32(c, buf + kHeaderSize, payload);
}

std::size_t half_bytes(const Geometry &g)
{
    return (std::size_t(g.hw()) * g.hh() + 1) / 2;
}
std::size_t full_bytes(const Geometry &g)
{
    return (std::size_t(g.w) * g.h + 7) / 8;
}

// Clips to +-kClip and spreads the range over codes 1 to 15, so a foreground pixel never gets the
// background code 0. With an odd number of levels zero keeps an exact code: 0 gives t = 0.5, code
// 8, and dequantise(8) is 0 again; 1.0 gives code 11, which reads back as about 1.07.
int quantise(float v)
{
    float t = (std::min(std::max(v, -kClip), kClip) + kClip) / (2 * kClip);
    return 1 + int(std::lround(t * (kLevels - 1)));
}
float dequantise(int q)
{
    return (float(q - 1) / (kLevels - 1)) * 2 * kClip - kClip;
}

// Scales, clamps to the signed 16-bit range and stores two's complement: -3.5 degrees becomes
// -350, stored as 0xFEA2. The clamp limits angles to +-327.67 degrees.
void put_signed(unsigned char *p, float v, float unit)
{
    long q = std::lround(std::min(std::max(v * unit, -32767.f), 32767.f));
    put16(p, std::uint32_t(std::uint16_t(std::int16_t(q))));
}
float get_signed(const unsigned char *p, float unit)
{
    return float(std::int16_t(std::uint16_t(get16(p)))) / unit;
}

// Needs p zeroed beforehand, since pixels are ORed in and an unplaced capture's pose bytes are not
// written. The matrices are indexed as one run of floats, so they must be continuous.
void encode_sub(const Geometry &g, const Sub &s, unsigned char *p)
{
    p[0] = s.flags;
    p[1] = s.quality;
    put16(p + 2, s.area);
    put32(p + 4, s.last_match);
    if (s.flags & kSubPlaced) {
        put_signed(p + kOffPoseAngle, s.pose.angle, kAngleUnit);
        put_signed(p + kOffPoseX, s.pose.tx, kShiftUnit);
        put_signed(p + kOffPoseY, s.pose.ty, kShiftUnit);
    }
    unsigned char *half = p + kSubHeaderSize;
    int n = g.hw() * g.hh();
    for (int i = 0; i < n; i++) {
        int code = s.half_mask.ptr<float>()[i] > 0.5f ? quantise(s.half.ptr<float>()[i]) : 0;
        // Even pixels take the low nibble, odd ones the high nibble.
        half[i / 2] |= (i & 1) ? code << 4 : code;
    }
    unsigned char *full = half + half_bytes(g);
    // Without an expanded map the packed bits are copied as they are, so a capture that was only
    // decoded keeps its ridge map unchanged.
    if (s.full.empty()) {
        std::memcpy(full, s.bits.data(), std::min(s.bits.size(), full_bytes(g)));
        return;
    }
    int m = g.w * g.h;
    for (int i = 0; i < m; i++)
        if (s.full.ptr<float>()[i] > 0)
            full[i / 8] |= 1 << (i & 7);
}

void decode_sub(const Geometry &g, const unsigned char *p, Sub &s)
{
    s.flags = p[0];
    s.quality = p[1];
    s.area = get16(p + 2);
    s.last_match = get32(p + 4);
    s.pose = Pose{};
    if (s.flags & kSubPlaced)
        s.pose = Pose{get_signed(p + kOffPoseAngle, kAngleUnit),
                      get_signed(p + kOffPoseX, kShiftUnit), get_signed(p + kOffPoseY, kShiftUnit)};
    const unsigned char *half = p + kSubHeaderSize;
    s.half.create(g.hh(), g.hw(), CV_32F);
    s.half_mask.create(g.hh(), g.hw(), CV_32F);
    int n = g.hw() * g.hh();
    for (int i = 0; i < n; i++) {
        int code = (half[i / 2] >> ((i & 1) * 4)) & 0xf;
        s.half_mask.ptr<float>()[i] = code ? 1.f : 0.f;
        s.half.ptr<float>()[i] = code ? dequantise(code) : 0.f;
    }
    const unsigned char *full = half + half_bytes(g);
    s.bits.assign(full, full + full_bytes(g));
    // An empty full is what makes full_view rebuild the map from the new bits.
    s.full.release();
    s.full_mask.release();
}

} // namespace

void full_view(const Geometry &g, Sub &s)
{
    if (!s.full.empty())
        return;
    // The full-resolution mask is not stored; each half-resolution mask pixel is spread over its 2
    // x 2 block. It is needed because a 0 bit alone could be valley or background.
    cv::resize(s.half_mask, s.full_mask, cv::Size(g.w, g.h), 0, 0, cv::INTER_NEAREST);
    s.full.create(g.h, g.w, CV_32F);
    const float *mask = s.full_mask.ptr<float>();
    float *out = s.full.ptr<float>();
    int m = g.w * g.h;
    for (int i = 0; i < m; i++) {
        float bit = (s.bits[i / 8] >> (i & 7)) & 1 ? 1.f : -1.f;
        out[i] = mask[i] > 0.5f ? bit : 0.f;
    }
}

bool geometry_supported(int w, int h)
{
    return (w == 112 && h == 88) || (w == 68 && h == 118) || (w == 96 && h == 96);
}

std::size_t sub_size(const Geometry &g)
{
    return kSubHeaderSize + half_bytes(g) + full_bytes(g);
}

// For 112 x 88 a capture takes 16 + 1232 + 1232 = 2480 bytes, so 11 fit; the two smaller records
// reach the kMaxSubs limit of 12.
int pv_capacity(const Geometry &g)
{
    std::size_t n = (kTemplateSize - kHeaderSize) / sub_size(g);
    return int(std::min<std::size_t>(n, kMaxSubs));
}

bool encode(const Template &t, unsigned char *out)
{
    // Runs before the checks, so a refused template still leaves the buffer zeroed.
    std::memset(out, 0, kTemplateSize);
    if (!geometry_supported(t.geo.w, t.geo.h) || t.subs.empty() ||
        int(t.subs.size()) > pv_capacity(t.geo))
        return false;
    std::size_t payload = t.subs.size() * sub_size(t.geo);
    put32(out + kOffMagic, kMagic);
    put16(out + kOffVersion, kVersion);
    put16(out + kOffHeader, kHeaderSize);
    put16(out + kOffWidth, t.geo.w);
    put16(out + kOffHeight, t.geo.h);
    out[kOffCount] = std::uint8_t(t.subs.size());
    put32(out + kOffPayload, std::uint32_t(payload));
    put32(out + kOffStamp, t.stamp);
    for (std::size_t i = 0; i < t.subs.size(); i++)
        encode_sub(t.geo, t.subs[i], out + kHeaderSize + i * sub_size(t.geo));
    put32(out + kOffChecksum, checksum_of(out, payload));
    return true;
}

std::uint32_t stored_checksum(const unsigned char *in)
{
    if (!in || get32(in + kOffMagic) != kMagic || get16(in + kOffVersion) != kVersion ||
        get16(in + kOffHeader) != kHeaderSize)
        return 0;
    Geometry g{int(get16(in + kOffWidth)), int(get16(in + kOffHeight))};
    if (!geometry_supported(g.w, g.h))
        return 0;
    int n = in[kOffCount];
    std::size_t payload = get32(in + kOffPayload);
    // The payload must equal the size implied by the count, which keeps the checksum and
    // decode_sub within the kTemplateSize buffer.
    if (n < 1 || n > pv_capacity(g) || payload != n * sub_size(g))
        return 0;
    std::uint32_t c = get32(in + kOffChecksum);
    // A matching checksum of 0 is reported as 1, because 0 means invalid to callers.
    return checksum_of(in, payload) == c ? (c ? c : 1) : 0;
}

bool decode(const unsigned char *in, Template &t)
{
    // On failure t is left untouched.
    if (!stored_checksum(in))
        return false;
    t.geo = Geometry{int(get16(in + kOffWidth)), int(get16(in + kOffHeight))};
    t.stamp = get32(in + kOffStamp);
    t.subs.assign(in[kOffCount], Sub{});
    for (std::size_t i = 0; i < t.subs.size(); i++)
        decode_sub(t.geo, in + kHeaderSize + i * sub_size(t.geo), t.subs[i]);
    return true;
}

} // namespace pv
