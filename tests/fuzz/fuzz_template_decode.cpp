/*
 * The algorithm library's template decoder and the cheap work behind it, on
 * mutated templates whose checksum is made right (so that mutations reach
 * the decoder): decode, and the full-resolution view of every capture that
 * a comparison reads. The search itself is fuzz_template_match's: it costs
 * milliseconds per input, this target microseconds.
 */
#include <stdint.h>

#include "pv_canvas.h"
#include "pv_template.h"
#include "template_seal.h"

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
    return 0;
}
