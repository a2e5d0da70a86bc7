/*
 * The algorithm library's template decoder and the cheap work behind it, on
 * mutated templates whose checksum is made right (so that mutations reach
 * the decoder): decode, the full-resolution view of every capture that a
 * comparison reads, and the comparison's inner step on what was decoded:
 * the masked correlation of two captures at one shift and one turn, at half
 * and at full resolution. The search that chooses shifts and turns is
 * fuzz_template_match's: it costs milliseconds per input, this target
 * microseconds.
 */
#include <stdint.h>

#include "pv_canvas.h"
#include "pv_search.h"
#include "pv_template.h"
#include "template_seal.h"

namespace
{

/* The shift and turn come from bytes past the template, or from its first
 * payload bytes when the input is no longer than a template. */
struct Pick {
    int dx, dy;
    float angle;
};

Pick pick_of(const uint8_t *data, size_t size)
{
    size_t at = size > fuzz::kTemplateBytes + 3 ? fuzz::kTemplateBytes : fuzz::kHeaderBytes;
    if (size < at + 3)
        return {0, 0, 0};
    return {int8_t(data[at]), int8_t(data[at + 1]), float(int8_t(data[at + 2]))};
}

void correlate(const pv::Sub &a, const pv::Sub &b, const Pick &p)
{
    using namespace pv::search;
    float ncc = 0, n = 0;
    Plane sa = masked_plane(a.half, a.half_mask);
    Plane turned;
    rotated_plane(b.half, b.half_mask, p.angle, turned);
    (void)masked_ncc(sa, turned, p.dx / 4, p.dy / 4, ncc, n);
    (void)masked_ncc(masked_plane(a.full, a.full_mask), masked_plane(b.full, b.full_mask), p.dx,
                     p.dy, ncc, n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static unsigned char buf[fuzz::kTemplateBytes];
    fuzz::seal_template(data, size, buf);
    pv::Template t;
    if (!pv::decode(buf, t))
        return 0;
    for (pv::Sub &s : t.subs)
        pv::full_view(t.geo, s);
    (void)pv::has_canvas(t);
    correlate(t.subs.front(), t.subs.back(), pick_of(data, size));
    return 0;
}
