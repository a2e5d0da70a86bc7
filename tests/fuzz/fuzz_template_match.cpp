/*
 * The algorithm library's full calls on mutated templates (checksum made
 * right): the score of the template against itself, the merge of the two and
 * the renewal of the last scored pair, as enrollment and identification make
 * them, and the canvas a template of placed captures is searched on. Slower
 * per input than the decoder target: this one reaches the search.
 */
#include <stdint.h>

#include "PVAlgDll.h"
#include "pv_canvas.h"
#include "pv_template.h"
#include "template_seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static unsigned char stored[fuzz::kTemplateBytes];
    static unsigned char fresh[fuzz::kTemplateBytes];
    static unsigned char out[fuzz::kTemplateBytes];
    fuzz::seal_template(data, size, stored);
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
