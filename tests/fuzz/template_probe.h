/*
 * The probe an identification, a verification or an enrollment hands the
 * algorithm library is one fresh capture. Fuzz targets that reach the search
 * make theirs from a capture of the mutated stored template, so that the
 * search finds a pose to refine, and keep the cost of an input that of one
 * real comparison (a whole template as the probe costs ten).
 */
#ifndef FUZZ_TEMPLATE_PROBE_H
#define FUZZ_TEMPLATE_PROBE_H

#include <stddef.h>

#include "pv_template.h"

namespace fuzz
{

/* Capture `which` (modulo the count) of the template in `stored` as a fresh
 * capture's template, in out; false when `stored` does not decode. */
inline bool one_capture_probe(const unsigned char *stored, size_t which, unsigned char *out)
{
    pv::Template t;
    if (!pv::decode(stored, t) || t.subs.empty())
        return false;
    pv::Template probe;
    probe.geo = t.geo;
    probe.subs.push_back(t.subs[which % t.subs.size()]);
    /* A fresh capture is original and placed in the frame of its own template. */
    probe.subs.back().flags = pv::kSubOriginal | pv::kSubPlaced;
    probe.subs.back().pose = pv::Pose{};
    return pv::encode(probe, out);
}

} // namespace fuzz

#endif
