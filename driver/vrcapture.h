/*
 * Capture state: the flags, counters, thread handles and fixed buffers through
 * which the operation thread (enroll, verify, identify) and its capture worker
 * meet. There are no locks. Every value shared between threads is a lock-free
 * std::atomic of the documented size, read and written whole; plain loads and
 * stores are sequentially consistent, which is more than the handshake needs.
 *
 * The one ordering the design relies on is the capture handshake:
 *   worker:    fills g_imgbuf-derived buffers (opFeature, opFeatureArr,
 *              opFeatureOut, counters), then raise_success_capture_image_flag()
 *              (release);
 *   operation: consume_success_capture_image_flag() (acquire) and only then
 *              reads those buffers.
 * The flag is a single boolean: the operation consumes each raise before the
 * worker can finish the next frame.
 */
#ifndef VRCAPTURE_H
#define VRCAPTURE_H

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>

#include "vr2549.h"

/* Largest raw frame (0x2547), one template, count entries per template. */
#define VR_IMGBUF_SIZE 13824
#define VR_FEATURE_SIZE 28000
#define VR_FEATURE_ROWS 10
#define VR_CHARNUM_ENTRIES 10

/* Enrollment ends after this many accepted captures / consecutive merge failures. */
#define VR_ENROLL_CAPTURES 10
#define VR_MERGE_ERROR_LIMIT 10

typedef std::atomic<sig_atomic_t> vr_flag_t;

extern "C" {

/* Stage of the running operation (MODE_INIT, MODE_ENROLL, MODE_IDENTIFY,
 * MODE_VERIFY). Operation thread writes it before the worker starts and back
 * to MODE_INIT when the operation ends; the pipeline reads it per frame. */
extern vr_flag_t running_stage;
/* A processed frame is in the feature buffers. Raised by the pipeline
 * (release), lowered by the operation thread after its acquire read. */
extern vr_flag_t success_capture_image_flag;
/* The operation asks the worker to stop capturing; the worker tests it after every read. */
extern vr_flag_t do_request_to_end_capture_process;
/* Enrollment steps announced to the user, 0..10 (operation thread; the worker logs it). */
extern std::atomic<int> enroll_step_num;
/* Ten consecutive merge failures: the enrollment failed. */
extern vr_flag_t enroll_capture_error_flag;
/* Consecutive merge failures since the last accepted capture. */
extern vr_flag_t enroll_merge_error_cnt;
/* Accepted enrollment captures, 0..10; the row of opFeatureArr the next capture fills. */
extern std::atomic<int> opFeatureCnt;
/* Time-out raised (operation thread in verify/identify; enroll worker after 30 s). */
extern std::atomic<unsigned char> m_bopTimeout;
/* The worker ended because a command frame could not be sent. */
extern std::atomic<unsigned char> m_bThreadFailExit;
/* Exit requests to the verify and the enroll worker. */
extern std::atomic<int> m_verifyExit;
extern std::atomic<int> m_enrollExit;
/* Running workers; 0 means none. A worker clears its own handle as its last act. */
extern std::atomic<pthread_t> m_thrdHdlVerify;
extern std::atomic<pthread_t> m_thrdHdlEnroll;
/* Verify/identify bookkeeping of the operation thread only. */
extern int vr_chk_reset;
extern time_t vr_chk_time;

/* Raw frame: the first m_imgSize bytes are the current frame; never cleared. */
extern unsigned char g_imgbuf[VR_IMGBUF_SIZE];
/* Enrollment slots (template per accepted capture); row 0 also receives each
 * stored template while matching over all of a user's templates. */
extern unsigned char opFeatureArr[VR_FEATURE_ROWS][VR_FEATURE_SIZE];
extern int opnCharNumArr[VR_FEATURE_ROWS][VR_CHARNUM_ENTRIES];
/* Fresh template (verify/identify) or the base of the next merge (enroll). */
extern unsigned char opFeature[VR_FEATURE_SIZE];
extern int opnCharNum[VR_CHARNUM_ENTRIES];
/* Merge output (enroll), the stored template being scored, or the renewed one. */
extern unsigned char opFeatureOut[VR_FEATURE_SIZE];

/* Resets what every long operation resets before it starts its worker:
 * the capture flag, the end request, enroll_step_num and opFeatureCnt, and for
 * MODE_ENROLL also the merge error count and flag; then sets running_stage.
 * m_bopTimeout, m_bThreadFailExit and vr_chk_reset stay the caller's. */
void vr_capture_begin(int stage);

} /* extern "C" */

/* Worker side, last step of processing a frame: everything written so far is
 * visible to the operation thread once it sees the flag. The operation thread
 * may read the feature buffers and counters as soon as this store lands. */
inline void raise_success_capture_image_flag()
{
    success_capture_image_flag.store(1, std::memory_order_release);
}

/* Operation side: true when a processed frame is waiting; its buffers may be
 * read after this returns true. Does not lower the flag. */
inline bool success_capture_image_flag_raised()
{
    return success_capture_image_flag.load(std::memory_order_acquire) != 0;
}

/* Operation side: lowers the flag. The worker may raise it again as soon as it
 * has processed its next frame. */
inline void lower_success_capture_image_flag()
{
    success_capture_image_flag.store(0, std::memory_order_relaxed);
}

/* Operation side: takes one raise (acquire read, then lower); true when there was one. */
inline bool consume_success_capture_image_flag()
{
    if (!success_capture_image_flag_raised())
        return false;
    lower_success_capture_image_flag();
    return true;
}

#endif
