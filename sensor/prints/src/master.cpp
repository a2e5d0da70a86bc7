// Master prints of synthetic fingers, made from a seed.
#include "master_parts.h"

namespace vuroprints
{

namespace
{

// Indexed by the enum's numeric value, so the order must match FingerClass; value 2 gives
// "left_loop".
const char *const kClassNames[] = {"arch",       "tented_arch", "left_loop",
                                   "right_loop", "whorl",       "real"};

} // namespace

const char *finger_class_name(FingerClass c)
{
    return kClassNames[static_cast<int>(c)];
}

Master make_master(uint64_t seed)
{
    Rng rng(derive_seed({seed, 0x6d6173746572ull}));
    const int w = kMasterWidth, h = kMasterHeight;
    // All steps draw from the one generator in turn, so reordering them or adding a draw changes
    // the print a given seed yields.
    FingerShape shape = make_finger_shape(rng, w, h);
    Grid orientation = make_orientation(rng, shape, w, h);
    Grid period = make_period_map(rng, shape, w, h);
    Grid field = grow_ridges(rng, orientation, period, shape.mask);
    add_skin_texture(rng, field);
    add_creases(rng, field);

    Master m;
    m.width = w;
    m.height = h;
    m.cls = shape.cls;
    m.centre_x = shape.centre.first;
    m.centre_y = shape.centre.second;
    m.field = std::move(field.v);
    // grow_ridges has already read the mask, so its storage can be handed over instead of copied.
    m.mask = std::move(shape.mask.v);
    m.cores = shape.cores;
    m.deltas = shape.deltas;
    return m;
}

} // namespace vuroprints
