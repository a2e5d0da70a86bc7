/*
 * A small stand-in for the fingerprint algorithm library, linked into the
 * template-store tests instead of libPVAlgDll: the score of a stored template
 * is the int in its first four bytes, and renewal writes a recognisable copy
 * of the template it last scored.
 */
#ifndef FAKE_ALGORITHM_H
#define FAKE_ALGORITHM_H

#include <vector>

namespace fake_alg
{

/* Result the next renewals return (0 success). */
extern short renew_result;
/* Number of renewals and of scores since reset(). */
extern int renew_calls;
extern int score_calls;
/* Byte that a renewal writes at offset 4 of its output. */
constexpr unsigned char kRenewMark = 0xAB;

void reset();
/* A template whose score against any fresh template is `score`. */
std::vector<unsigned char> template_scoring(int score, unsigned char fill = 0x11);

} // namespace fake_alg

#endif
