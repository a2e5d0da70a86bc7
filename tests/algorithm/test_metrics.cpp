/*
 * FVC error rates against toy distributions worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pv_metrics.h"

namespace
{

TEST(Metrics, RatesAtAThreshold)
{
    std::vector<double> gen{3, 4, 5, 6}, imp{1, 2, 3, 4};
    EXPECT_DOUBLE_EQ(pv::fmr(imp, 3), 0.5);  /* 3 and 4 */
    EXPECT_DOUBLE_EQ(pv::fnmr(gen, 5), 0.5); /* 3 and 4 */
    EXPECT_DOUBLE_EQ(pv::fmr(imp, 5), 0.0);
    EXPECT_DOUBLE_EQ(pv::fnmr(gen, 3), 0.0);
}

struct Toy {
    const char *name;
    std::vector<double> gen, imp;
    double eer, eer_low, eer_high, fmr100, zero_fmr, fmr_at, fnmr_at; /* threshold 4 */
};

/*
 * overlapping: t:     1    2    3    4    5    6   inf
 *              FMR:   1   .75  .5   .25   0    0    0
 *              FNMR:  0    0    0   .25  .5   .75   1
 *   FNMR <= FMR up to t = 4 (tie .25 = .25), FNMR >= FMR from t = 4: EER .25 exactly;
 *   FMR reaches 0 (and so <= 1 %) only at t = 5, where FNMR is .5.
 * no tie:      gen {2,4,6,8}, imp {1,3,5,7}
 *              t:     1    2    3    4    5    6    7    8   inf
 *              FMR:   1   .75  .75  .5   .5   .25  .25   0    0
 *              FNMR:  0    0   .25  .25  .5   .5   .75  .75   1
 *   t1 = 5 (FNMR .5 <= FMR .5), t2 = 5: tie again at .5 -> EER .5.
 * separated:   gen {5,6}, imp {1,2}: t1 = 5 (FNMR 0, FMR 0), EER 0.
 * gap:         gen {2,3,10}, imp {1,4,5,6}
 *              t:     1    2    3    4    5    6   10  inf
 *              FMR:   1   .75  .75  .75  .5   .25   0    0
 *              FNMR:  0    0   1/3  2/3 2/3  2/3  2/3   1
 *   t1 = 5 (2/3 > .5? no: FNMR 2/3 > FMR .5) -> t1 = 4 (2/3 <= .75);
 *   t2 = 5 (2/3 >= .5). FNMR+FMR: t1 1.4167, t2 1.1667 -> interval [FMR(t2), FNMR(t2)] = [.5, 2/3].
 */
const Toy kToys[] = {
    {"overlapping tie", {3, 4, 5, 6}, {1, 2, 3, 4}, .25, .25, .25, .5, .5, .25, .25},
    {"no gap, tie at .5", {2, 4, 6, 8}, {1, 3, 5, 7}, .5, .5, .5, .75, .75, .5, .25},
    {"separated", {5, 6}, {1, 2}, 0, 0, 0, 0, 0, 0, 0},
    {"interval",
     {2, 3, 10},
     {1, 4, 5, 6},
     (.5 + 2.0 / 3) / 2,
     .5,
     2.0 / 3,
     2.0 / 3,
     2.0 / 3,
     .75,
     2.0 / 3},
};

TEST(Metrics, FvcEerAndOperatingPoints)
{
    for (const Toy &t : kToys) {
        pv::Rates r = pv::compute_rates(t.gen, t.imp, 4);
        EXPECT_NEAR(r.eer, t.eer, 1e-12) << t.name;
        EXPECT_NEAR(r.eer_low, t.eer_low, 1e-12) << t.name;
        EXPECT_NEAR(r.eer_high, t.eer_high, 1e-12) << t.name;
        EXPECT_NEAR(r.fmr100, t.fmr100, 1e-12) << t.name;
        EXPECT_NEAR(r.zero_fmr, t.zero_fmr, 1e-12) << t.name;
        EXPECT_NEAR(r.fmr_at, t.fmr_at, 1e-12) << t.name;
        EXPECT_NEAR(r.fnmr_at, t.fnmr_at, 1e-12) << t.name;
    }
}

TEST(Metrics, LowFmrOperatingPointsNeedEnoughImpostors)
{
    /* 1000 impostors 0..999, one at 0.5 genuine below most of them. */
    std::vector<double> imp, gen{500.5, 998.5, 999.5, 1000};
    for (int i = 0; i < 1000; i++)
        imp.push_back(i);
    pv::Rates r = pv::compute_rates(gen, imp, 999);
    /* FMR <= 1 %: t >= 990 -> genuine below 990: one of four. */
    EXPECT_DOUBLE_EQ(r.fmr100, 0.25);
    /* FMR <= 0.1 %: t >= 999 (FMR 1/1000) -> two below. */
    EXPECT_DOUBLE_EQ(r.fmr1000, 0.5);
    /* FMR <= 0.01 % only with no impostor accepted: t > 999 -> three below 999.5? 500.5, 998.5. */
    EXPECT_DOUBLE_EQ(r.fmr10000, 0.5);
    EXPECT_DOUBLE_EQ(r.zero_fmr, 0.5);
    EXPECT_DOUBLE_EQ(r.fmr_at, 0.001);
}

TEST(Metrics, TailFitRecoversAnExponentialTail)
{
    /* FMR(x) = 10^(-x) for x in [0, 4]: impostor scores at the quantiles. */
    std::vector<double> imp;
    const int n = 100000;
    for (int k = 0; k < n; k++)
        imp.push_back(-std::log10((k + 0.5) / n));
    double a = 0, b = 0;
    ASSERT_TRUE(pv::fit_impostor_tail(imp, 0.1, a, b));
    EXPECT_NEAR(b, 1.0, 0.01);
    EXPECT_NEAR(a, 0.0, 0.02);
}

TEST(Metrics, PoissonUpperLimitsMatchTheTables)
{
    /* Exact one-sided 95 % limits for 0, 1, 2, 5 and 10 events. */
    const double exact[][2] = {{0, 2.996}, {1, 4.744}, {2, 6.296}, {5, 10.513}, {10, 17.004}};
    for (const auto &e : exact)
        EXPECT_NEAR(pv::poisson_upper95(int(e[0])), e[1], 0.01 * e[1]) << e[0] << " events";
}

TEST(Metrics, BoundedTailLiesAboveTheUpperLimitOfEveryTailPoint)
{
    /* The same exponential tail: the fitted line passes through the points,
     * so the top one binds. It sits at FMR 0.5 / n and has one impostor at
     * or above it: the line must reach log10(4.744 / n) there, a raise of
     * log10(4.744 / 0.5) = 0.977. */
    std::vector<double> imp;
    const int n = 100000;
    for (int k = 0; k < n; k++)
        imp.push_back(-std::log10((k + 0.5) / n));
    EXPECT_NEAR(pv::bounded_intercept(imp, 0.1, 0.0, 1.0), 0.977, 0.005);
    /* A line already above every limit stays where it is. */
    EXPECT_DOUBLE_EQ(pv::bounded_intercept(imp, 0.1, 2.0, 1.0), 2.0);
    /* One outlier far above the rest moves the line up to cover it. */
    imp.push_back(9.0);
    double a = pv::bounded_intercept(imp, 0.1, 0.0, 1.0);
    EXPECT_NEAR(a - 1.0 * 9.0, std::log10(4.744 / imp.size()), 0.005);
}

} // namespace
