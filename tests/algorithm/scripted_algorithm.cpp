/*
 * Implements the library's C entry points with scripted results and records how they are called.
 * Tests queue return codes, and the features produced carry integer markers, so a recorded merge
 * can be traced to the calls that made its inputs. All state is global and persists until reset()
 * is called.
 */
#include "scripted_algorithm.h"

#include <cstring>

#include "PVAlgDll.h"

namespace scripted
{

std::deque<short> create_results;
std::deque<short> merge_results;
std::vector<int> init_codes;
std::vector<CreateCall> creates;
std::vector<MergeCall> merges;
bool counts_zeroed = true;

void reset()
{
    create_results.clear();
    merge_results.clear();
    init_codes.clear();
    creates.clear();
    merges.clear();
    counts_zeroed = true;
}

int marker(const unsigned char *feature)
{
    int m;
    std::memcpy(&m, feature, sizeof m);
    return m;
}

namespace
{

// Takes queued results in order; an empty queue yields the caller's default, which is success for
// both create (1) and merge (0).
short next(std::deque<short> &q, short otherwise)
{
    if (q.empty())
        return otherwise;
    short r = q.front();
    q.pop_front();
    return r;
}

short create(int w, int h, bool sixteen, unsigned char *feature, int *count)
{
    // One nonzero entry on entry keeps the flag false until reset().
    for (int i = 0; i < PV_COUNT_ENTRIES; i++)
        counts_zeroed = counts_zeroed && count[i] == 0;
    creates.push_back({w, h, sixteen});
    short r = next(create_results, 1);
    if (r == 1) {
        // The marker is the call's position, counting failures: if the first create fails, the
        // second still writes 2.
        int m = int(creates.size());
        std::memcpy(feature, &m, sizeof m);
        count[0] = m;
    }
    return r;
}

} // namespace
} // namespace scripted

extern "C" {

short Plenvo_Init(int model)
{
    scripted::init_codes.push_back(model);
    return 0;
}

short Plenvo_CreateTemplate(unsigned char *, int width, int height, unsigned char *feature,
                            int *count)
{
    return scripted::create(width, height, false, feature, count);
}

short Plenvo_CreateTemplate16(unsigned short *, unsigned char *, int width, int height,
                              unsigned char *feature, int *count)
{
    return scripted::create(width, height, true, feature, count);
}

short Plenvo_MergeFeature(unsigned char *a, unsigned char *b, unsigned char *out,
                          unsigned short *nPnt, unsigned short *, unsigned short *)
{
    scripted::merges.push_back({scripted::marker(a), scripted::marker(b)});
    short r = scripted::next(scripted::merge_results, 0);
    if (r == 0) {
        // Merge markers start at 1001, keeping them apart from create markers as long as there are
        // at most 1000 creates.
        int m = 1000 + int(scripted::merges.size());
        std::memcpy(out, &m, sizeof m);
        *nPnt = 2;
    }
    return r;
}

short Plenvo_MatchScore(unsigned char *, unsigned char *)
{
    return 0;
}

short Plenvo_RenewFeature(unsigned char *, unsigned short *, unsigned short *, unsigned short *)
{
    return 1;
}
}
