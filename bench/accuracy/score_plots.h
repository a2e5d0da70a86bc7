/*
 * Plots of the accuracy evaluation as SVG: the score histogram of one protocol
 * (genuine and impostor shares per score on a log scale, the threshold marked)
 * and the DET curve of a model (FNMR against FMR, both on log scales, one
 * curve per protocol). Genuine and impostor, and the protocols, differ in line
 * style as well as in colour, so that the plots read in black and white.
 *
 * The counts per score are also written as text ("score genuine impostor" per
 * line) so that the plots can be drawn again without running the evaluation.
 */
#ifndef PV_SCORE_PLOTS_H
#define PV_SCORE_PLOTS_H

#include <string>
#include <vector>

namespace pv
{

/* Comparisons per whole score 0..100 (scores are rounded and clamped). */
struct ScoreCounts {
    std::vector<double> genuine = std::vector<double>(101, 0);
    std::vector<double> impostor = std::vector<double>(101, 0);
    double genuine_total() const;
    double impostor_total() const;
};

ScoreCounts count_scores(const std::vector<double> &genuine, const std::vector<double> &impostor);
bool write_score_counts(const std::string &path, const ScoreCounts &counts);
bool read_score_counts(const std::string &path, ScoreCounts *counts);

/* `title` heads the plot, e.g. "P2 0x2549". */
bool write_histogram_svg(const std::string &path, const std::string &title,
                         const ScoreCounts &counts, int threshold);

struct DetCurve {
    std::string label; /* "P1 (8 captures, pairs)" */
    ScoreCounts counts;
};
bool write_det_svg(const std::string &path, const std::string &title,
                   const std::vector<DetCurve> &curves, int threshold);

} // namespace pv

#endif
