// Data sets of presses on disk, and contact sheets to look at.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sys/stat.h>

#include "vuroprints/prints.h"

namespace vuroprints
{

namespace
{

// Writes presses from a finger bank to disk, either as a data set (a PNG, a raw frame or both per
// press, listed in index.txt) or as a contact sheet with one row per finger. The public functions
// wrap the internal ones, so an exception from the bank ends as false plus a text, like any other
// reported failure. Files written before a failure stay on disk. A labelled sheet is a PNG and an
// SVG that links to it, so both must compute the same tile layout.
constexpr int kSheetGap = 6;
constexpr uint16_t kSheetBackground = 255;

bool make_dir(const std::string &dir, std::string *error)
{
    // Creates one level only, so the parent must exist; a path that is already there counts as
    // success.
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    if (error != nullptr)
        *error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
}

bool write_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The result is false in every case, so callers can report and leave in one statement; error may
// be null.
bool fail(std::string *error, const std::string &text)
{
    if (error != nullptr)
        *error = text;
    return false;
}

bool write_files(FingerBank &bank, const DataSetSpec &spec, const std::string &dir,
                 std::string *error)
{
    const SensorGeometry *g = sensor_geometry(spec.pid);
    if (g == nullptr)
        return fail(error, "unknown sensor model");
    if (!make_dir(dir, error))
        return false;
    std::ofstream index(dir + "/index.txt");
    index << "# file finger press kind model width height bits\n";
    for (int finger : spec.finger_ids)
        for (int p = 0; p < spec.presses; p++) {
            // Press numbers run on across both kinds: with 10 presses and 6 for enrollment, 0 to 5
            // are enrollment and 6 to 9 are probes.
            const PressKind kind = p < spec.enroll_presses ? PressKind::Enroll : PressKind::Probe;
            Impression imp = bank.press(spec.pid, finger, p, kind);
            const std::string base = "f" + finger_name(finger) + "_" + std::to_string(p);
            if (spec.png) {
                // driver_view() brings samples deeper than 10 bits down to 10, while the raw file
                // below is encoded from the full samples.
                std::vector<uint16_t> view = driver_view(imp);
                if (!write_png(dir + "/" + base + ".png", view.data(), imp.width, imp.height,
                               g->image_bits))
                    return fail(error, "cannot write " + dir + "/" + base + ".png");
            }
            if (spec.raw && !write_bytes(dir + "/" + base + ".raw", encode_frame(imp)))
                return fail(error, "cannot write " + dir + "/" + base + ".raw");
            // The name has no extension because it serves both files. Only the model is in hex, so
            // std::dec must follow it before the sizes. Finger 2, enrollment press 0 on model
            // 0x2547 gives "f2_0 2 0 enroll 2547 96 96 10".
            index << base << ' ' << finger_name(finger) << ' ' << p << ' '
                  << (kind == PressKind::Enroll ? "enroll" : "probe") << ' ' << std::hex << spec.pid
                  << std::dec << ' ' << g->width << ' ' << g->height << ' ' << g->image_bits
                  << '\n';
        }
    if (!index)
        return fail(error, "cannot write " + dir + "/index.txt");
    return true;
}

bool draw_sheet(FingerBank &bank, int pid, const std::vector<int> &finger_ids, int presses,
                PressKind kind, const std::string &path, std::string *error)
{
    const SensorGeometry *g = sensor_geometry(pid);
    if (g == nullptr || finger_ids.empty() || presses <= 0)
        return fail(error, "nothing to draw");
    // A gap follows each tile and one more leads the row: three presses 96 pixels wide need 3 *
    // 102 + 6 = 312.
    const int sw = presses * (g->width + kSheetGap) + kSheetGap;
    const int sh = static_cast<int>(finger_ids.size()) * (g->height + kSheetGap) + kSheetGap;
    std::vector<uint16_t> sheet(static_cast<size_t>(sw) * sh, kSheetBackground);
    for (size_t f = 0; f < finger_ids.size(); f++)
        for (int p = 0; p < presses; p++) {
            std::vector<uint16_t> img = bank.make_image(pid, finger_ids[f], p, kind);
            // The sheet is 8-bit, so a 10-bit image loses its low two bits and 1023 becomes 255.
            const int shift = g->image_bits - 8;
            const int x0 = kSheetGap + p * (g->width + kSheetGap);
            const int y0 = kSheetGap + static_cast<int>(f) * (g->height + kSheetGap);
            for (int y = 0; y < g->height; y++)
                for (int x = 0; x < g->width; x++)
                    sheet[static_cast<size_t>(y0 + y) * sw + x0 + x] =
                        static_cast<uint16_t>(img[static_cast<size_t>(y) * g->width + x] >> shift);
        }
    if (!write_png(path, sheet.data(), sw, sh, 8))
        return fail(error, "cannot write " + path);
    return true;
}

/* Row label of a finger: "arch (sample print)", "synthetic 2 (left loop)". */
std::string row_label(FingerBank &bank, int finger_id)
{
    std::string cls = finger_class_name(bank.master(finger_id)->cls);
    std::replace(cls.begin(), cls.end(), '_', ' ');
    // Testing the lower bound is enough, since master() above has already thrown for an id past
    // the sample prints.
    if (finger_id >= kRealFingerBase)
        return finger_name(finger_id) + " (sample print)";
    return "synthetic " + finger_name(finger_id) + " (" + cls + ")";
}

// Needs a model that sensor_geometry() knows, as g is used unchecked; write_labelled_sheet() draws
// the PNG first, which refuses an unknown one.
bool write_sheet_svg(FingerBank &bank, int pid, const std::vector<int> &finger_ids, int presses,
                     PressKind kind, const std::string &svg_path, const std::string &png_name)
{
    const SensorGeometry *g = sensor_geometry(pid);
    constexpr int kScale = 2, kLeft = 230, kTop = 70;
    // Same layout as in draw_sheet(), in unscaled sheet pixels; if the two differ, the labels no
    // longer line up with the tiles.
    const int tile_w = g->width + kSheetGap, tile_h = g->height + kSheetGap;
    const int sw = presses * tile_w + kSheetGap;
    const int sh = static_cast<int>(finger_ids.size()) * tile_h + kSheetGap;
    std::ofstream f(svg_path);
    f << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
      << "width=\"" << kLeft + sw * kScale + 10 << "\" height=\"" << kTop + sh * kScale + 10
      << "\" font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"14\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    char title[160];
    std::snprintf(title, sizeof title,
                  "Model 0x%04x: %d x %d pixels, %d-bit%s; one row per finger, %s presses across",
                  pid, g->width, g->height, g->image_bits,
                  g->image_bits > 8 ? " (top 8 bits shown)" : "",
                  kind == PressKind::Enroll ? "enrollment" : "probe");
    f << "<text x=\"10\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" << title << "</text>\n";
    // Labels count from 1, press indices from 0. With tiles 96 wide, "press 2" is centred at 230 +
    // (6 + 102 + 48) * 2 = 542.
    for (int p = 0; p < presses; p++)
        f << "<text x=\"" << kLeft + (kSheetGap + p * tile_w + g->width / 2) * kScale << "\" y=\""
          << kTop - 10 << "\" text-anchor=\"middle\">press " << p + 1 << "</text>\n";
    for (size_t r = 0; r < finger_ids.size(); r++)
        f << "<text x=\"" << kLeft - 10 << "\" y=\""
          << kTop + (kSheetGap + static_cast<int>(r) * tile_h + g->height / 2) * kScale + 5
          << "\" text-anchor=\"end\">" << row_label(bank, finger_ids[r]) << "</text>\n";
    // The link is given twice because older SVG readers know only xlink:href. The bare file name
    // resolves next to the SVG, so the two files must be moved together.
    f << "<image x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << sw * kScale
      << "\" height=\"" << sh * kScale << "\" style=\"image-rendering:pixelated\" "
      << "preserveAspectRatio=\"none\" href=\"" << png_name << "\" xlink:href=\"" << png_name
      << "\"/>\n</svg>\n";
    return static_cast<bool>(f);
}

} // namespace

bool write_data_set(FingerBank &bank, const DataSetSpec &spec, const std::string &dir,
                    std::string *error)
{
    try {
        return write_files(bank, spec, dir, error);
    } catch (const std::exception &e) { // an unknown finger, a missing sample print
        return fail(error, e.what());
    }
}

bool write_sheet(FingerBank &bank, int pid, const std::vector<int> &finger_ids, int presses,
                 PressKind kind, const std::string &path, std::string *error)
{
    try {
        return draw_sheet(bank, pid, finger_ids, presses, kind, path, error);
    } catch (const std::exception &e) {
        return fail(error, e.what());
    }
}

bool write_labelled_sheet(FingerBank &bank, int pid, const std::vector<int> &finger_ids,
                          int presses, PressKind kind, const std::string &svg_path,
                          std::string *error)
{
    const size_t dot = svg_path.rfind('.');
    const size_t slash = svg_path.rfind('/');
    // A dot counts as an extension only after the last slash: "out/s.svg" gives "out/s.png", but
    // "out.d/sheet" gives "out.d/sheet.png".
    const std::string png_path =
        (dot == std::string::npos || (slash != std::string::npos && dot < slash)
             ? svg_path
             : svg_path.substr(0, dot)) +
        ".png";
    const std::string png_name = slash == std::string::npos ? png_path : png_path.substr(slash + 1);
    if (!write_sheet(bank, pid, finger_ids, presses, kind, png_path, error))
        return false;
    // Row labels ask the bank for masters again, which can throw if one was dropped from the cache
    // and has to be reloaded.
    try {
        if (!write_sheet_svg(bank, pid, finger_ids, presses, kind, svg_path, png_name))
            return fail(error, "cannot write " + svg_path);
    } catch (const std::exception &e) {
        return fail(error, e.what());
    }
    return true;
}

} // namespace vuroprints
