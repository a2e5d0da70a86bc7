/*
 * SVG plots of the accuracy evaluation (see score_plots.h). Each plot is a
 * frame with ticks and labels on both axes, a legend and the driver's
 * threshold; every series has its own line style and marker besides its
 * colour.
 */
#include "score_plots.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>

namespace pv
{
namespace
{

constexpr int kScores = 101;
constexpr int kWidth = 720, kHeight = 440;
// Pixel edges of the plot area. SVG y grows downwards, so the y axes below run from kBottom to
// kTop.
constexpr double kLeft = 80, kRight = 690, kTop = 50, kBottom = 380;

struct Style {
    const char *colour;
    const char *dash;   /* stroke-dasharray, "" for solid */
    const char *marker; /* "circle" or "square" */
};
constexpr Style kGenuineStyle = {"#1f5fa8", "", "circle"};
constexpr Style kImpostorStyle = {"#b5401a", "7,4", "square"};

/* A linear or log10 axis mapped onto [from, to] pixels. */
struct Axis {
    // Both bounds must be positive on a log axis, and lo and hi must differ.
    double lo, hi;
    bool log;
    double from, to;
    double map(double v) const
    {
        // On a log axis from 1e-6 to 1 between pixels 80 and 690, 0.001 gives t = 3 / 6 = 0.5 and
        // lands on pixel 385.
        double t = log ? (std::log10(v) - std::log10(lo)) / (std::log10(hi) - std::log10(lo))
                       : (v - lo) / (hi - lo);
        // Clamping pins values beyond the bounds to the nearer end, so nothing is placed outside
        // the frame. It works on t, not on pixels, which lets from be larger than to.
        return from + std::clamp(t, 0.0, 1.0) * (to - from);
    }
};

std::string fmt(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

/* "10^-3" as a number with a superscript. */
std::string decade_label(int exponent)
{
    if (exponent == 0)
        return "1";
    return "10<tspan dy=\"-6\" font-size=\"10\">" + std::to_string(exponent) + "</tspan>";
}

std::string with_spaces(double count)
{
    std::string digits = std::to_string(static_cast<long long>(std::llround(count)));
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A space goes in wherever a multiple of three digits remains: 1234567 has six left at
        // index 1 and three at index 4, giving "1 234 567".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ' ';
        out += digits[i];
    }
    return out;
}

// Collects the document as text in memory and writes it out in save. Elements are painted in the
// order of the calls, later ones over earlier ones. The constructor opens the root element and
// save closes it, so save comes last and once. legend_at must run before the legend rows, which
// are placed from the corner it stores.
class Svg
{
  public:
    Svg()
    {
        m_out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
              << kHeight << "\" viewBox=\"0 0 " << kWidth << " " << kHeight
              << "\" font-family=\"DejaVu Sans, Arial, sans-serif\" font-size=\"13\">\n"
              << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    }
    void line(double x1, double y1, double x2, double y2, const std::string &style)
    {
        m_out << "<line x1=\"" << fmt(x1) << "\" y1=\"" << fmt(y1) << "\" x2=\"" << fmt(x2)
              << "\" y2=\"" << fmt(y2) << "\" " << style << "/>\n";
    }
    // body and extra are inserted as markup, not escaped; decade_label relies on this for its
    // tspan and frame for the rotation.
    void text(double x, double y, const std::string &anchor, const std::string &body,
              const std::string &extra = "")
    {
        m_out << "<text x=\"" << fmt(x) << "\" y=\"" << fmt(y) << "\" text-anchor=\"" << anchor
              << "\" " << extra << ">" << body << "</text>\n";
    }
    void polyline(const std::vector<std::pair<double, double>> &points, const Style &s,
                  double width, const std::string &fill = "none")
    {
        if (points.empty())
            return;
        m_out << "<polyline fill=\"" << fill << "\" stroke=\"" << s.colour << "\" stroke-width=\""
              << width << "\"";
        // An empty dash string leaves the attribute out, which draws a solid line.
        if (*s.dash)
            m_out << " stroke-dasharray=\"" << s.dash << "\"";
        m_out << " points=\"";
        for (const auto &p : points)
            m_out << fmt(p.first) << "," << fmt(p.second) << " ";
        m_out << "\"/>\n";
    }
    void marker(double x, double y, const Style &s, bool open = false)
    {
        std::string fill = open ? "white" : s.colour;
        // Comparing as std::string checks the characters, not the pointers. Any marker name other
        // than "circle" gives a square, shifted by half its side so that it is centred on the
        // point.
        if (std::string(s.marker) == "circle")
            m_out << "<circle cx=\"" << fmt(x) << "\" cy=\"" << fmt(y) << "\" r=\"5\" fill=\""
                  << fill << "\" stroke=\"" << s.colour << "\" stroke-width=\"2\"/>\n";
        else
            m_out << "<rect x=\"" << fmt(x - 5) << "\" y=\"" << fmt(y - 5)
                  << "\" width=\"10\" height=\"10\" fill=\"" << fill << "\" stroke=\"" << s.colour
                  << "\" stroke-width=\"2\"/>\n";
    }
    void raw(const std::string &text) { m_out << text; }

    /* The plot frame, grid, ticks and axis titles. */
    void frame(const Axis &x, const Axis &y, const std::string &title, const std::string &x_title,
               const std::string &y_title, int x_step)
    {
        text(kWidth / 2.0, 28, "middle", title, "font-size=\"16\" font-weight=\"bold\"");
        // x_step matters only on a linear axis, where it must be positive or the loop would not
        // end. A log axis gets one tick per decade, so write_det_svg can pass 0. Rounding the
        // logarithm matters because a result slightly off, such as -5.9999, would be truncated to
        // -5 and lose the first tick.
        if (x.log)
            for (int e = int(std::lround(std::log10(x.lo))); e <= std::log10(x.hi); e++)
                x_tick(x.map(std::pow(10.0, e)), decade_label(e));
        else
            for (int v = int(x.lo); v <= x.hi; v += x_step)
                x_tick(x.map(v), std::to_string(v));
        // The y axis is always ticked by decades, so it has to be a log axis with bounds at powers
        // of ten.
        for (int e = int(std::lround(std::log10(y.lo))); e <= std::log10(y.hi); e++)
            y_tick(y.map(std::pow(10.0, e)), decade_label(e));
        // Drawn after the ticks so that the border covers the ends of the grid lines.
        m_out << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << kRight - kLeft
              << "\" height=\"" << kBottom - kTop
              << "\" fill=\"none\" stroke=\"black\" stroke-width=\"1.2\"/>\n";
        text((kLeft + kRight) / 2, kBottom + 44, "middle", x_title);
        // Rotating about the title's own anchor point, (22, 215), turns it in place.
        text(22, (kTop + kBottom) / 2, "middle", y_title,
             "transform=\"rotate(-90 22 " + fmt((kTop + kBottom) / 2) + ")\"");
    }
    /* Where the legend goes: top right inside the frame, or bottom left. */
    void legend_at(bool bottom_left, int rows, double box_width)
    {
        // In the top right case the box starts box_width left of the frame but is drawn 6 pixels
        // narrower, leaving a gap: a width of 230 spans 460 to 684.
        m_legend_x = bottom_left ? kLeft + 6 : kRight - box_width;
        m_legend_y = bottom_left ? kBottom - 6 - (22 * rows + 8) : kTop + 6;
        m_out << "<rect x=\"" << fmt(m_legend_x) << "\" y=\"" << fmt(m_legend_y) << "\" width=\""
              << fmt(box_width - 6) << "\" height=\"" << 22 * rows + 8
              << "\" fill=\"white\" fill-opacity=\"0.9\" stroke=\"#888\"/>\n";
    }
    /* A legend row: line sample, marker and label. */
    void legend(int row, const Style &s, const std::string &label)
    {
        // Rows are 22 pixels apart, the same pitch from which legend_at computes the box height,
        // so both must change together.
        double x = m_legend_x + 10, y = m_legend_y + 14 + 22 * row;
        polyline({{x, y}, {x + 36, y}}, s, 2.5);
        marker(x + 18, y, s);
        text(x + 46, y + 4, "start", label);
    }
    /* A legend row of text only. */
    void legend_note(int row, const std::string &note)
    {
        text(m_legend_x + 10, m_legend_y + 18 + 22 * row, "start", note, "font-size=\"12\"");
    }
    bool save(const std::string &path)
    {
        m_out << "</svg>\n";
        std::ofstream f(path);
        f << m_out.str();
        // The stream turns false if the file could not be opened or if the write has already
        // failed.
        return bool(f);
    }

  private:
    void x_tick(double px, const std::string &label)
    {
        line(px, kTop, px, kBottom, "stroke=\"#e2e2e2\"");
        line(px, kBottom, px, kBottom + 6, "stroke=\"black\"");
        text(px, kBottom + 21, "middle", label);
    }
    void y_tick(double py, const std::string &label)
    {
        line(kLeft, py, kRight, py, "stroke=\"#e2e2e2\"");
        line(kLeft - 6, py, kLeft, py, "stroke=\"black\"");
        text(kLeft - 10, py + 4, "end", label);
    }
    std::ostringstream m_out;
    double m_legend_x = 0, m_legend_y = 0;
};

/* The steps of a histogram: each score a flat top one unit wide. */
std::vector<std::pair<double, double>> histogram_steps(const std::vector<double> &counts,
                                                       double total, const Axis &x, const Axis &y)
{
    std::vector<std::pair<double, double>> points;
    // The pixel of the axis's lower end serves as the baseline, since a share of 0 has no
    // logarithm.
    double floor_px = y.map(y.lo);
    for (int s = 0; s < kScores; s++) {
        double share = total > 0 ? counts[s] / total : 0;
        double py = share > 0 ? y.map(std::max(share, y.lo)) : floor_px;
        // Two points per score make the flat top: score 50 runs from 49.5 to 50.5, and the jump to
        // the next score becomes a vertical edge.
        points.push_back({x.map(s - 0.5), py});
        points.push_back({x.map(s + 0.5), py});
    }
    // SVG fills a polyline as if its last point were joined to its first. Starting and ending on
    // the baseline makes that closing edge run along the bottom of the plot, so the fill covers
    // just the area under the steps.
    points.insert(points.begin(), {x.map(-0.5), floor_px});
    points.push_back({x.map(kScores - 0.5), floor_px});
    return points;
}

/* FMR (share of impostor scores >= t) and FNMR (share of genuine scores < t). */
void rates_at(const ScoreCounts &c, int t, double *fmr, double *fnmr)
{
    // t must lie in 0..kScores, as it is used as an iterator offset. At 0 every impostor is
    // accepted and no genuine score refused; at kScores the impostor range is empty and all
    // genuine scores are refused. With 200 genuine scores, 10 of them below t, FNMR is 0.05. An
    // empty list gives a rate of 0.
    double imp_at_or_above = std::accumulate(c.impostor.begin() + t, c.impostor.end(), 0.0);
    double gen_below = std::accumulate(c.genuine.begin(), c.genuine.begin() + t, 0.0);
    *fmr = c.impostor_total() > 0 ? imp_at_or_above / c.impostor_total() : 0;
    *fnmr = c.genuine_total() > 0 ? gen_below / c.genuine_total() : 0;
}

} // namespace

double ScoreCounts::genuine_total() const
{
    // The start value 0.0 makes the sum a double; an integer 0 would truncate at each step.
    return std::accumulate(genuine.begin(), genuine.end(), 0.0);
}

double ScoreCounts::impostor_total() const
{
    return std::accumulate(impostor.begin(), impostor.end(), 0.0);
}

ScoreCounts count_scores(const std::vector<double> &genuine, const std::vector<double> &impostor)
{
    ScoreCounts c;
    // Scores are rounded before they meet a threshold, so 39.6 is counted as 40 and passes a
    // threshold of 40. Values outside the range go into the end bins.
    for (double s : genuine)
        c.genuine[std::clamp(int(std::lround(s)), 0, kScores - 1)] += 1;
    for (double s : impostor)
        c.impostor[std::clamp(int(std::lround(s)), 0, kScores - 1)] += 1;
    return c;
}

bool write_score_counts(const std::string &path, const ScoreCounts &counts)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    std::fprintf(f, "# score genuine impostor\n");
    // Every score gets a row, even with zero counts, because read_score_counts demands the full
    // number of rows.
    for (int s = 0; s < kScores; s++)
        std::fprintf(f, "%d %.0f %.0f\n", s, counts.genuine[s], counts.impostor[s]);
    // Buffered data may reach the file only on closing, so the result of fclose is part of the
    // success test.
    return std::fclose(f) == 0;
}

bool read_score_counts(const std::string &path, ScoreCounts *counts)
{
    std::ifstream f(path);
    std::string line;
    int rows = 0;
    while (std::getline(f, line)) {
        int s;
        double g, i;
        // Blank lines, the # header and lines without three numbers are skipped without an error.
        if (line.empty() || line[0] == '#' ||
            std::sscanf(line.c_str(), "%d %lf %lf", &s, &g, &i) != 3)
            continue;
        // Checked before s is used as an index. Rows read so far have already been stored, so
        // after a false result the caller's counts may be partly overwritten.
        if (s < 0 || s >= kScores)
            return false;
        counts->genuine[s] = g;
        counts->impostor[s] = i;
        rows++;
    }
    // A truncated file falls short of 101 rows and fails, as does one that could not be opened,
    // which yields no lines.
    return rows == kScores;
}

bool write_histogram_svg(const std::string &path, const std::string &title,
                         const ScoreCounts &counts, int threshold)
{
    // Half a unit of room at each end gives the steps of scores 0 and 100 their full width.
    Axis x{-0.5, 100.5, false, kLeft, kRight};
    Axis y{1e-6, 1, true, kBottom, kTop};
    Svg svg;
    svg.frame(x, y,
              title + ": " + with_spaces(counts.genuine_total()) + " genuine, " +
                  with_spaces(counts.impostor_total()) + " impostor comparisons",
              "score", "share of the comparisons (log scale)", 10);
    /* Impostors first, genuine on top: the genuine area is shaded, the impostor one hatched. */
    svg.raw("<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
            "patternTransform=\"rotate(45)\"><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" "
            "stroke=\"#b5401a\" stroke-width=\"1.2\" stroke-opacity=\"0.45\"/></pattern></defs>\n");
    svg.polyline(histogram_steps(counts.impostor, counts.impostor_total(), x, y), kImpostorStyle, 2,
                 "url(#hatch)");
    // The fill text closes its own attribute and opens fill-opacity; the quote that polyline adds
    // afterwards closes that one. A change to the quoting there would break this shading.
    svg.polyline(histogram_steps(counts.genuine, counts.genuine_total(), x, y), kGenuineStyle, 2,
                 "#1f5fa8\" fill-opacity=\"0.18");
    // The line crosses the middle of the threshold score's step: 40 maps to 80 + 40.5 / 101 * 610,
    // about 324.6.
    double tx = x.map(threshold);
    svg.line(tx, kTop, tx, kBottom,
             "stroke=\"black\" stroke-width=\"1.5\" stroke-dasharray=\"2,3\"");
    svg.text(tx + 5, kBottom - 8, "start",
             "threshold " + std::to_string(threshold) + ": a match from here on");
    svg.legend_at(false, 2, 230);
    svg.legend(0, kGenuineStyle, "genuine (same finger)");
    svg.legend(1, kImpostorStyle, "impostor (other finger)");
    return svg.save(path);
}

bool write_det_svg(const std::string &path, const std::string &title,
                   const std::vector<DetCurve> &curves, int threshold)
{
    Axis x{1e-6, 1, true, kLeft, kRight};
    Axis y{1e-4, 1, true, kBottom, kTop};
    Svg svg;
    svg.frame(x, y, title, "FMR: share of impostor comparisons accepted (log scale)",
              "FNMR: share of genuine comparisons refused (log scale)", 0);
    const Style styles[] = {kImpostorStyle, kGenuineStyle};
    for (size_t k = 0; k < curves.size(); k++) {
        // Two styles alternate, so a third curve would look like the first.
        const Style &s = styles[k % 2];
        std::vector<std::pair<double, double>> points;
        // Going up to kScores includes the threshold above every score. As t rises, FMR can only
        // fall and FNMR only rise, so the points come in curve order and need no sorting.
        for (int t = 0; t <= kScores; t++) {
            double fmr, fnmr;
            rates_at(curves[k].counts, t, &fmr, &fnmr);
            // A rate of 0 cannot be placed on a log scale, so such thresholds are left out of the
            // curve.
            if (fmr > 0 && fnmr > 0)
                points.push_back({x.map(fmr), y.map(fnmr)});
        }
        svg.polyline(points, s, 2.5);
    }
    /* The driver's operating points; an FMR of 0 lies off a log scale: drawn open on its edge. */
    svg.legend_at(true, int(curves.size()) + 1, 420);
    for (size_t k = 0; k < curves.size(); k++) {
        const Style &s = styles[k % 2];
        double fmr, fnmr;
        rates_at(curves[k].counts, threshold, &fmr, &fnmr);
        // Rates below an axis's lower bound are moved onto its edge. Only an FMR of 0 opens the
        // marker; an FNMR of 0 sits filled on the bottom edge.
        svg.marker(x.map(std::max(fmr, x.lo)), y.map(std::max(fnmr, y.lo)), s, fmr <= 0);
        char note[160];
        // Rates are printed in percent, so 0.00012 reads 0.012 %. A long label is cut to fit the
        // buffer.
        std::snprintf(note, sizeof note, "%s: at %d FMR %.4g %%, FNMR %.1f %%",
                      curves[k].label.c_str(), threshold, 100 * fmr, 100 * fnmr);
        svg.legend(int(k), s, note);
    }
    // Rows count from 0, so this index is the one after the last curve, for which legend_at was
    // given an extra row.
    svg.legend_note(int(curves.size()), "marker: the threshold " + std::to_string(threshold) +
                                            " (open: FMR 0, drawn on the axis)");
    return svg.save(path);
}

} // namespace pv
