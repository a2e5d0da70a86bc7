// Greyscale PNG files through libpng.
#include <png.h>

#include <cstdio>
#include <vector>

#include "vuroprints/prints.h"

namespace vuroprints
{

namespace
{

// Writes the rows to an open file; false when libpng reports an error.
bool emit(FILE *f, png_bytep *rows, int width, int height, int depth)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by longjmp, so a failure in any later call resumes here with a
    // non-zero setjmp result, and this branch frees both structs. A null info skips setjmp through
    // the short circuit.
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Rows as libpng wants them: 8-bit, or 16-bit big-endian scaled to 0..65535.
std::vector<png_byte> pack_rows(const uint16_t *samples, int width, int height, int bits)
{
    const size_t n = static_cast<size_t>(width) * height;
    std::vector<png_byte> out(bits == 8 ? n : 2 * n);
    const unsigned max = (1u << bits) - 1;
    for (size_t i = 0; i < n; i++) {
        // Samples above the bit depth's range are capped, so 5000 at 12 bits becomes 4095.
        unsigned v = samples[i] > max ? max : samples[i];
        if (bits == 8) {
            out[i] = static_cast<png_byte>(v);
        } else {
            // At 12 bits, 2048 becomes 32775 and is stored as 0x80, 0x07. Even 65535 * 65535 still
            // fits a 32-bit unsigned.
            unsigned w = v * 65535u / max;
            out[2 * i] = static_cast<png_byte>(w >> 8);
            out[2 * i + 1] = static_cast<png_byte>(w & 0xFF);
        }
    }
    return out;
}

} // namespace

bool write_png(const std::string &path, const uint16_t *samples, int width, int height, int bits)
{
    // Checked before fopen, so bad arguments never create or truncate a file.
    if (samples == nullptr || width <= 0 || height <= 0 || bits < 8 || bits > 16)
        return false;
    std::vector<png_byte> data = pack_rows(samples, width, height, bits);
    const size_t stride = (bits == 8 ? 1u : 2u) * static_cast<size_t>(width);
    // The row pointers point into data, which must stay alive and unresized until emit returns.
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; y++)
        rows[static_cast<size_t>(y)] = &data[static_cast<size_t>(y) * stride];

    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = emit(f, rows.data(), width, height, bits == 8 ? 8 : 16);
    // fclose comes first in the condition so that the file is closed even after emit failed; an
    // error while flushing also makes the result false.
    return std::fclose(f) == 0 && ok;
}

} // namespace vuroprints
