/*
 * Score histograms as PNG plots: genuine (green) and impostor (red) shares per
 * score 0..100 on a log scale, with the threshold marked.
 */
#ifndef PV_HISTOGRAM_PNG_H
#define PV_HISTOGRAM_PNG_H

#include <string>
#include <vector>

bool write_histogram_png(const std::string &path, const std::vector<double> &genuine,
                         const std::vector<double> &impostor, int threshold);

#endif
