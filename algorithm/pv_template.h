/*
 * Template layout of the algorithm library. A template is a 28000-byte buffer:
 * a header (magic, version, geometry, checksum) followed by up to
 * pv_capacity() sub-templates, one per enrolled capture. Each sub-template
 * holds the capture's normalised ridge image at half resolution (4 bits per
 * pixel, 0 marks background) and its full-resolution ridge map (1 bit per
 * pixel). A sub-template's header carries its flags, quality, area, last
 * match and, for a placed capture, its pose in the template's frame (bytes
 * 8-13; zero in templates written before captures were placed, whose
 * captures are then matched one by one). All multi-byte fields are
 * little-endian.
 */
#ifndef PV_TEMPLATE_H
#define PV_TEMPLATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace pv
{

constexpr std::size_t kTemplateSize = 28000;
constexpr std::uint32_t kMagic = 0x31545650; /* "PVT1" */
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kSubHeaderSize = 16;
constexpr int kMaxSubs = 12;

/* Sub-template flags. */
constexpr std::uint8_t kSubOriginal = 1; /* an enrollment capture: never evicted */
constexpr std::uint8_t kSubPlaced = 2;   /* its pose in the template's frame is known */

/* Sensor geometry: full-resolution width and height. */
struct Geometry {
    int w = 0, h = 0;
    int hw() const { return w / 2; }
    int hh() const { return h / 2; }
};

bool geometry_supported(int w, int h);
std::size_t sub_size(const Geometry &g);
int pv_capacity(const Geometry &g);

/* A capture's place in its template's frame: rotation about the window
 * centre (degrees, the matcher's sense), then a shift (half-resolution
 * pixels). See pv_pose.h. */
struct Pose {
    float angle = 0, tx = 0, ty = 0;
};

/* One capture, decoded for matching. */
struct Sub {
    std::uint8_t flags = 0;
    std::uint8_t quality = 0;       /* 0..100 */
    std::uint16_t area = 0;         /* foreground pixels at half resolution */
    std::uint32_t last_match = 0;   /* template stamp of the last match that used it */
    Pose pose;                      /* valid with kSubPlaced */
    cv::Mat half;                   /* CV_32F hh x hw, 0 outside the mask */
    cv::Mat half_mask;              /* CV_32F 0/1 */
    cv::Mat full;                   /* CV_32F h x w, +1 ridge / -1 valley, 0 outside; */
    cv::Mat full_mask;              /* CV_32F 0/1 - both empty until full_view() */
    std::vector<std::uint8_t> bits; /* the stored ridge map, 1 bit per pixel */
};

/* Makes sure sub.full and sub.full_mask are filled (decoded on first use:
 * matching needs them for one or two captures of a template only). */
void full_view(const Geometry &g, Sub &sub);

struct Template {
    Geometry geo;
    std::uint32_t stamp = 0; /* grows with every renewal */
    std::vector<Sub> subs;
};

/* Quantisation of the normalised ridge image (clipped to +-kClip). */
constexpr float kClip = 2.5f;

/* Writes t into a 28000-byte buffer (cleared first); false when it does not fit. */
bool encode(const Template &t, unsigned char *out);
/* Reads and checks a buffer; false for anything damaged or unknown. */
bool decode(const unsigned char *in, Template &t);
/* Checksum of a valid template buffer (the stored one); 0 when invalid. */
std::uint32_t stored_checksum(const unsigned char *in);

} // namespace pv

#endif
