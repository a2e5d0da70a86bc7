/*
 * A stand-in for libPVAlgDll with scripted results, for the feature pipeline's
 * bookkeeping: every creation writes a marker (its call number) into the
 * template, every merge records the marker of its inputs.
 */
#ifndef SCRIPTED_ALGORITHM_H
#define SCRIPTED_ALGORITHM_H

#include <deque>
#include <vector>

namespace scripted
{

struct MergeCall {
    int a, b; /* markers of template A (the base) and B (the new capture) */
};

struct CreateCall {
    int width, height;
    bool sixteen_bit;
};

/* Results handed out in order; when a queue is empty, creation gives 1 and merge 0. */
extern std::deque<short> create_results;
extern std::deque<short> merge_results;
extern std::vector<int> init_codes;
extern std::vector<CreateCall> creates;
extern std::vector<MergeCall> merges;
/* True when every count array handed to creation was all zero. */
extern bool counts_zeroed;

void reset();
/* Marker of a template buffer: the creation call that made it, or
 * 1000 + n for the output of merge call n; 0 for a cleared buffer. */
int marker(const unsigned char *feature);

} // namespace scripted

#endif
