/*
 * Answers the two algorithm calls of the template store from data the test prepared: a score is
 * read out of the stored template itself, whose address is kept so that a following renewal can
 * copy that template.
 */
#include "fake_algorithm.h"

#include <string.h>

#include "PVAlgDll.h"

namespace fake_alg
{
short renew_result = 0;
int renew_calls = 0;
int score_calls = 0;
static const unsigned char *last_stored = nullptr;

void reset()
{
    renew_result = 0;
    renew_calls = 0;
    score_calls = 0;
    last_stored = nullptr;
}

std::vector<unsigned char> template_scoring(int score, unsigned char fill)
{
    std::vector<unsigned char> t(PV_TEMPLATE_SIZE, fill);
    memcpy(t.data(), &score, sizeof score);
    return t;
}
} // namespace fake_alg

extern "C" short Plenvo_MatchScore(unsigned char *stored, unsigned char *)
{
    int score;
    memcpy(&score, stored, sizeof score);
    fake_alg::last_stored = stored;
    fake_alg::score_calls++;
    return static_cast<short>(score);
}

extern "C" short Plenvo_RenewFeature(unsigned char *out, unsigned short *nPnt,
                                     unsigned short *nNewWidth, unsigned short *nNewHeight)
{
    fake_alg::renew_calls++;
    *nPnt = 1;
    *nNewWidth = 2;
    *nNewHeight = 3;
    // memmove allows out to be the scored template itself. The mark at offset 4 lies just behind
    // the int score, which survives.
    if (fake_alg::last_stored)
        memmove(out, fake_alg::last_stored, PV_TEMPLATE_SIZE);
    out[4] = fake_alg::kRenewMark;
    return fake_alg::renew_result;
}
