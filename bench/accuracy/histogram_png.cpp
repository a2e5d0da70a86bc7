/*
 * Histogram plot: 101 score bins, 4 pixels wide each; bar height is the log10
 * of the share of the list in the bin, from 1e-6 (bottom) to 1 (top).
 */
#include "histogram_png.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{

constexpr int kBins = 101, kBinWidth = 4, kHeight = 240, kMargin = 10;
constexpr double kDecades = 6;

struct Rgb {
    unsigned char r, g, b;
};

std::vector<double> shares(const std::vector<double> &scores)
{
    std::vector<double> h(kBins, 0);
    // Scores round to the nearest bin, so 41.5 lands in 42, and values outside 0..100 go into the
    // end bins.
    for (double s : scores)
        h[std::clamp(int(std::lround(s)), 0, kBins - 1)] += 1;
    // Dividing by the list's own length makes lists of different sizes comparable; an empty list
    // stays all zero.
    for (double &v : h)
        v = scores.empty() ? 0 : v / scores.size();
    return h;
}

int bar_height(double share)
{
    if (share <= 0)
        return 0;
    // A share of 0.001 gives (-3 + 6) / 6 = 0.5, half of the 220 usable pixels, so 110.
    double v = (std::log10(share) + kDecades) / kDecades;
    return int(std::clamp(v, 0.0, 1.0) * (kHeight - 2 * kMargin));
}

void draw(std::vector<Rgb> &img, int width, const std::vector<double> &h, Rgb colour, int offset)
{
    for (int bin = 0; bin < kBins; bin++) {
        int x0 = kMargin + bin * kBinWidth + offset;
        for (int y = 0; y < bar_height(h[bin]); y++) {
            // Image rows run downwards, so the bar grows up from row 229, just above the bottom
            // margin.
            Rgb &p = img[(kHeight - kMargin - 1 - y) * width + x0];
            p = colour;
        }
    }
}

} // namespace

bool write_histogram_png(const std::string &path, const std::vector<double> &genuine,
                         const std::vector<double> &impostor, int threshold)
{
    int width = 2 * kMargin + kBins * kBinWidth;
    std::vector<Rgb> img(std::size_t(width) * kHeight, Rgb{255, 255, 255});
    for (int d = 0; d <= kDecades; d++) { /* decade lines */
        int y = kHeight - kMargin - 1 - int(d / kDecades * (kHeight - 2 * kMargin));
        for (int x = kMargin; x < width - kMargin; x++)
            img[y * width + x] = Rgb{220, 220, 220};
    }
    draw(img, width, shares(impostor), Rgb{200, 40, 40}, 0);
    // Each bar is one pixel wide, so offsets 0 and 2 keep both colours apart within a 4 pixel bin.
    draw(img, width, shares(genuine), Rgb{30, 150, 30}, 2);
    // Drawn last, on every second row, so the mark lies over the impostor bar in the same column
    // without hiding it.
    for (int y = kMargin; y < kHeight - kMargin; y += 2)
        img[y * width + kMargin + threshold * kBinWidth] = Rgb{0, 0, 0};

    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back here with a nonzero value, so a failure in the calls
    // below also ends in this cleanup.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < kHeight; y++)
        png_write_row(png, reinterpret_cast<png_bytep>(&img[std::size_t(y) * width]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return true;
}
