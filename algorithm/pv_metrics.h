/*
 * Verification error rates by the FVC protocol, from genuine and impostor
 * score lists (higher = more similar).
 */
#ifndef PV_METRICS_H
#define PV_METRICS_H

#include <vector>

namespace pv
{

struct Rates {
    double eer = 0, eer_low = 0, eer_high = 0;    /* FVC EER and its interval */
    double fmr100 = 0, fmr1000 = 0, fmr10000 = 0; /* lowest FNMR with FMR <= 1e-2, 1e-3, 1e-4 */
    double zero_fmr = 0;                          /* lowest FNMR with FMR = 0 */
    double fmr_at = 0, fnmr_at = 0;               /* at the fixed threshold */
};

/* FMR(t): share of impostor scores >= t. */
double fmr(const std::vector<double> &impostor, double t);
/* FNMR(t): share of genuine scores < t. */
double fnmr(const std::vector<double> &genuine, double t);

/* All rates; both lists must be non-empty (else all rates are 1). */
Rates compute_rates(const std::vector<double> &genuine, const std::vector<double> &impostor,
                    double threshold);

/* Least-squares fit of log10 FMR(raw) = a - b * raw over the upper tail of
 * the impostor similarities (the top `tail_share` of them). False when there
 * are too few points. */
bool fit_impostor_tail(const std::vector<double> &impostor, double tail_share, double &a,
                       double &b);

/* One-sided 95 % upper confidence limit of a Poisson mean when `count`
 * events were seen. */
double poisson_upper95(int count);

/* Raises the intercept of a fitted tail line (slope b kept) until the line
 * lies on or above the 95 % upper confidence limit of the empirical FMR at
 * every point of the upper tail (the top `tail_share` of the impostor
 * similarities: the k-th highest, k from 1, has k impostors at or above it).
 * Then a score from the line claims no lower FMR than the data can support:
 * on N impostors the highest one scores at most 10 x -log10(4.74 / N). */
double bounded_intercept(const std::vector<double> &impostor, double tail_share, double a,
                         double b);

} // namespace pv

#endif
