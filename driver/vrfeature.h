/*
 * Feature pipeline: what the capture worker does with every complete raw
 * frame in g_imgbuf. Verification and identification turn it into the fresh
 * template opFeature; enrollment turns it into the next slot of opFeatureArr
 * and merges the slots one by one into opFeatureOut, counting merge failures.
 * Everything here runs on the capture worker thread, one frame at a time.
 */
#ifndef VRFEATURE_H
#define VRFEATURE_H

#include <atomic>

#include "vr2549.h"

extern "C" {

/* Product id for which Plenvo_Init was last called (0: never). Lives as long
 * as the module; a model change causes exactly one new Plenvo_Init. */
extern std::atomic<int> handle_once_flag;

/* Processes the frame in g_imgbuf according to running_stage; ends by raising
 * success_capture_image_flag (except with MODE_INIT, where it does nothing). */
void dealImg(void);

/* Raw frame -> template (28000 bytes) and count array (10 ints) for the active
 * model; the library's result, 1 when a template was made. */
short CreateFingerPrintMinutiae(unsigned char *In_RawData, unsigned char *out_opFeature,
                                int *out_opnCharNum);

/* Image-saving hook, called with the raw frame and "enroll", "verify" or
 * "identify" before each extraction. Stores nothing; returns 0. */
int action_save_image_data_file(unsigned char *image_data, const char *str_action);

/* Enrollment step for one frame: create into slot opFeatureCnt, merge, count. */
void save_to_file(void);

/* Merges slot `index` into the accumulated template and updates the counters.
 * Returns 0 when the capture was accepted. */
int MergeFeatureOnce(int index);

} /* extern "C" */

#endif
