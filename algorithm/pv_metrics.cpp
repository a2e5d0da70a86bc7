/*
 * FVC error rates (Maio et al., FVC2000/2002 protocol).
 */
#include "pv_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pv
{

// A score equal to t counts as a match here and not as a miss in fnmr, so the two split the scores
// at the same place: of impostor scores 1, 2, 3 at t = 2, the rate is 2/3.
double fmr(const std::vector<double> &impostor, double t)
{
    // No scores give the worst rate, not 0/0.
    if (impostor.empty())
        return 1;
    auto n = std::count_if(impostor.begin(), impostor.end(), [t](double s) { return s >= t; });
    return double(n) / impostor.size();
}

double fnmr(const std::vector<double> &genuine, double t)
{
    if (genuine.empty())
        return 1;
    auto n = std::count_if(genuine.begin(), genuine.end(), [t](double s) { return s < t; });
    return double(n) / genuine.size();
}

namespace
{

struct Point {
    double t, fmr, fnmr;
};

/* FMR and FNMR at every distinct score and at +infinity, by increasing threshold. */
std::vector<Point> curve(std::vector<double> gen, std::vector<double> imp)
{
    std::sort(gen.begin(), gen.end());
    std::sort(imp.begin(), imp.end());
    std::vector<double> ts(gen);
    ts.insert(ts.end(), imp.begin(), imp.end());
    // Above every finite score, so the curve ends at FMR 0 and FNMR 1, and even a limit of 0 is
    // met by some point.
    ts.push_back(std::numeric_limits<double>::infinity());
    std::sort(ts.begin(), ts.end());
    ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
    std::vector<Point> out;
    for (double t : ts) {
        // lower_bound counts the scores strictly below t, which keeps ties on the same side as in
        // fmr and fnmr; it needs the sorted copies.
        double below_g = double(std::lower_bound(gen.begin(), gen.end(), t) - gen.begin());
        double below_i = double(std::lower_bound(imp.begin(), imp.end(), t) - imp.begin());
        out.push_back({t, 1 - below_i / imp.size(), below_g / gen.size()});
    }
    return out;
}

double lowest_fnmr(const std::vector<Point> &c, double max_fmr)
{
    double best = 1;
    for (const Point &p : c)
        if (p.fmr <= max_fmr)
            best = std::min(best, p.fnmr);
    return best;
}

/* The top `tail_share` of the impostor similarities, highest first. */
std::vector<double> upper_tail(const std::vector<double> &impostor, double tail_share)
{
    std::vector<double> s(impostor);
    std::sort(s.begin(), s.end(), std::greater<double>());
    // The count is rounded down: 50 scores with a share of 0.05 leave 2.
    s.resize(std::size_t(s.size() * tail_share));
    return s;
}

} // namespace

Rates compute_rates(const std::vector<double> &genuine, const std::vector<double> &impostor,
                    double threshold)
{
    Rates r;
    if (genuine.empty() || impostor.empty()) {
        r = Rates{1, 1, 1, 1, 1, 1, 1, 1, 1};
        return r;
    }
    std::vector<Point> c = curve(genuine, impostor);
    /* t1 = max{t | FNMR(t) <= FMR(t)}, t2 = min{t | FNMR(t) >= FMR(t)}. The lowest
     * threshold has FNMR 0 and +infinity has FMR 0, so both exist. */
    int i1 = 0, i2 = int(c.size()) - 1;
    for (int i = 0; i < int(c.size()); i++)
        if (c[i].fnmr <= c[i].fmr)
            i1 = i;
    for (int i = int(c.size()) - 1; i >= 0; i--)
        if (c[i].fnmr >= c[i].fmr)
            i2 = i;
    // The curve is a staircase and may cross between two points; the one with the smaller sum is
    // used. Genuine 2, 3, 4 and impostor 1, 2 give FNMR 0, FMR 1/2 at t = 2 and FNMR 1/3, FMR 0 at
    // t = 3: the latter wins, with an EER of 1/6.
    if (c[i1].fnmr + c[i1].fmr <= c[i2].fnmr + c[i2].fmr) {
        r.eer_low = c[i1].fnmr;
        r.eer_high = c[i1].fmr;
    } else {
        r.eer_low = c[i2].fmr;
        r.eer_high = c[i2].fnmr;
    }
    r.eer = (r.eer_low + r.eer_high) / 2;
    r.fmr100 = lowest_fnmr(c, 1e-2);
    r.fmr1000 = lowest_fnmr(c, 1e-3);
    r.fmr10000 = lowest_fnmr(c, 1e-4);
    r.zero_fmr = lowest_fnmr(c, 0);
    r.fmr_at = fmr(impostor, threshold);
    r.fnmr_at = fnmr(genuine, threshold);
    return r;
}

// Least-squares line log10(FMR) = a - b * score through the tail. False on too few points, equal
// scores or a line that does not fall; in the last case a and b are already overwritten.
bool fit_impostor_tail(const std::vector<double> &impostor, double tail_share, double &a, double &b)
{
    std::vector<double> s = upper_tail(impostor, tail_share);
    std::size_t n = s.size();
    if (n < 20)
        return false;
    /* Point k (0-based, descending) has empirical FMR (k + 0.5) / N. */
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t k = 0; k < n; k++) {
        // The half keeps the logarithm finite at k = 0. Dividing by all impostors, not by the
        // tail, makes it the overall FMR.
        double x = s[k], y = std::log10((k + 0.5) / impostor.size());
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    double den = n * sxx - sx * sx;
    if (den <= 0)
        return false;
    double slope = (n * sxy - sx * sy) / den; /* negative */
    b = -slope;
    a = (sy - slope * sx) / n;
    return b > 0;
}

// Count 0 gives c = 1, t about 1.437 and a limit of about 2.97.
double poisson_upper95(int count)
{
    /* Wilson-Hilferty: within 1 % of the exact limit from count 0 on. */
    const double z = 1.6449, c = count + 1.0;
    double t = 1 - 1 / (9 * c) + z / (3 * std::sqrt(c));
    return c * t * t * t;
}

// Raises a, with the slope kept, until the line is nowhere below the upper limit at a tail score;
// it never lowers a.
double bounded_intercept(const std::vector<double> &impostor, double tail_share, double a, double b)
{
    std::vector<double> s = upper_tail(impostor, tail_share);
    for (std::size_t k = 0; k < s.size(); k++) {
        // k + 1 impostors reach s[k]. For the top one of 1000 the limit is 4.73 / 1000, or -2.33
        // as a logarithm; with b = 0.1 and a score of 30, a must be at least 0.67.
        double bound = std::log10(poisson_upper95(int(k) + 1) / impostor.size());
        a = std::max(a, bound + b * s[k]);
    }
    return a;
}

} // namespace pv
