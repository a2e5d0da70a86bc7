/*
 * Matching: scores the fresh template in opFeature against a user's template
 * files; the identification scan renews the matched file (at most 100 times).
 * Runs on the operation thread after the capture worker delivered its capture.
 */
#ifndef VRMATCH_H
#define VRMATCH_H

#ifdef __cplusplus
extern "C" {
#endif

/* A score above this is a match. */
#define VR_MATCH_THRESHOLD 45
/* A template file is renewed while its count is below this. */
#define VR_RENEW_LIMIT 100u

/* Score (46 or more) of finger `idx`'s file; -100 no match or no user directory;
 * -1 no readable template file of that finger. Leaves the stored template in
 * opFeatureOut; never changes a file. */
int FingerPrintVerifyMatchScore(int uid, int idx);
/* Score of the first of the user's template files that matches, which is then
 * renewed; -1 none matches or there is none; -100 no user directory. */
int FingerPrintMatchScore(int uid);
/* Rewrites the existing template file with a renewed template and its count;
 * creates nothing when the file is gone; failures are not reported. */
void SaveToMinutiaeFileForIdentify(const unsigned char *data, const char *file_full_name,
                                   unsigned int merge_cnt);

#ifdef __cplusplus
}
#endif

#endif
