/*
 * Supplies the finger images for tests that press fingers on the virtual image device.
 * finger_press shifts, turns and adds noise to what finger_image returns; finger_image takes
 * g_mutex, looks in g_cache and on a miss renders a vuroprints master or loads a sample print, as
 * the build decides. Callers get copies, so changing a returned image leaves the cache as it was.
 */
#include "finger_images.h"

#include <map>
#include <mutex>
#include <string>

#ifdef COMMUNITY_HAVE_VUROPRINTS
#include "vuroprints/prints.h"
#endif

namespace
{

constexpr int WINDOW = 256; /* pixels at 500 dpi, about 13 mm */
constexpr int PAPER = 255;
constexpr double RIDGE_CONTRAST = 110.0;

std::mutex g_mutex;
std::map<int, GreyImage> g_cache;

#ifdef COMMUNITY_HAVE_VUROPRINTS
/* A window of the master around its usual press centre: dark ridges on
 * light ground, fading out where the finger ends. */
GreyImage render_master(int n)
{
    std::shared_ptr<const vuroprints::Master> m = vuroprints::default_bank().master(n);
    GreyImage img;
    img.w = WINDOW;
    img.h = WINDOW;
    img.px.assign(static_cast<size_t>(WINDOW * WINDOW), PAPER);
    const int x0 = static_cast<int>(m->centre_x) - WINDOW / 2;
    const int y0 = static_cast<int>(m->centre_y) - WINDOW / 2;
    for (int y = 0; y < WINDOW; y++)
        for (int x = 0; x < WINDOW; x++) {
            const int mx = x0 + x;
            const int my = y0 + y;
            // Window pixels beyond the master keep the PAPER value assigned above.
            if (mx < 0 || my < 0 || mx >= m->width || my >= m->height)
                continue;
            const size_t i = static_cast<size_t>(my * m->width + mx);
            // With mask 1 and field 1 the grey is 255 - 110 * 2 = 35; with mask 0 it stays 255.
            const double grey = PAPER - m->mask[i] * (RIDGE_CONTRAST * (1.0 + m->field[i]));
            img.px[static_cast<size_t>(y * WINDOW + x)] =
                static_cast<uint8_t>(grey < 0 ? 0 : (grey > 255 ? 255 : grey));
        }
    return img;
}
#else
const char *const SAMPLE_PRINTS[] = {"whorl", "loop-right", "arch", "tented_arch"};

GreyImage load_sample(int n)
{
    GreyImage img;
    if (n < 0 || n >= 4)
        return img;
    load_pgm(std::string(COMMUNITY_PRINTS_DIR) + "/" + SAMPLE_PRINTS[n] + ".pgm", &img);
    return img;
}
#endif

} // namespace

GreyImage finger_image(int n)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_cache.find(n);
    if (it != g_cache.end())
        return it->second;
#ifdef COMMUNITY_HAVE_VUROPRINTS
    GreyImage img = render_master(n);
#else
    GreyImage img = load_sample(n);
#endif
    // An empty image is cached as well, so a failed load is not tried again.
    g_cache[n] = img;
    return img;
}

GreyImage finger_press(int n, int k)
{
    // For k = 1 this gives dx = 3, dy = 2 and deg = 0; the same k repeats the same press.
    const double dx = ((k * 7) % 9) - 4;
    const double dy = ((k * 5) % 7) - 3;
    const double deg = ((k * 3) % 7) - 3;
    return press_variant(finger_image(n), dx, dy, deg, 10, static_cast<uint32_t>(1234 + 17 * k));
}

const char *finger_image_source()
{
#ifdef COMMUNITY_HAVE_VUROPRINTS
    return "vuroprints synthetic master prints";
#else
    return "sample prints";
#endif
}
