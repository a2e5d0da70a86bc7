/*
 * The algorithm library's full calls on a mutated stored template (checksum
 * made right), with the probe an identification or an enrollment brings: one
 * capture, here taken from the stored template itself (the one the byte past
 * the template names). The probe is scored against the stored template, the
 * pair renewed, and the probe merged into it; then the canvas a template of
 * placed captures is searched on. When the stored template does not decode,
 * the probe is the same bytes (the calls must refuse both). Slower per input
 * than the decoder target: this one reaches the search.
 */
#include <stdint.h>

#include "PVAlgDll.h"
#include "pv_canvas.h"
#include "pv_template.h"
#include "template_probe.h"
#include "template_seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static unsigned char stored[fuzz::kTemplateBytes];
    static unsigned char fresh[fuzz::kTemplateBytes];
    static unsigned char out[fuzz::kTemplateBytes];
    fuzz::seal_template(data, size, stored);
    size_t which = size > fuzz::kTemplateBytes ? data[fuzz::kTemplateBytes] : 0;
    if (!fuzz::one_capture_probe(stored, which, fresh))
        memcpy(fresh, stored, sizeof fresh);
    unsigned short n = 0, w = 0, h = 0;
    Plenvo_MatchScore(stored, fresh);
    Plenvo_RenewFeature(out, &n, &w, &h);
    Plenvo_MergeFeature(stored, fresh, out, &n, &w, &h);
    pv::Template t;
    if (pv::decode(stored, t) && pv::has_canvas(t))
        (void)pv::canvas_of(t);
    return 0;
}
