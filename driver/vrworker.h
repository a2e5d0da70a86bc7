/*
 * Capture workers: the enroll worker (captures until ten are accepted) and the
 * verify worker (one processed frame, for verify and identify), the functions
 * that start and stop them, and the device close.
 *
 * At most one worker runs at a time. A worker is "known" from its creation
 * until it has been joined; a worker that a waiting stop gave up on stays known,
 * and the next start, vrStopThread and closedev join it first, so no worker is
 * ever inside a transfer when the device handle is closed or a new worker
 * starts. Joining always follows a raised exit flag, so it lasts at most one
 * read (1 s waiting for a finger, 2 s per missing packet of a frame).
 */
#ifndef VRWORKER_H
#define VRWORKER_H

#include "vr2549.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Waits of the first read (a finger) and of the rest of a frame, tenths of a second. */
#define VR_FIRST_READ_WAIT 10
#define VR_FRAME_READ_WAIT 20
/* The enroll worker gives up after more than this many seconds without a frame. */
#define VR_ENROLL_WINDOW_S 30
/* A waiting stop polls the handle this often, this many times (7 s). */
#define VR_STOP_POLL_US 100000
#define VR_STOP_POLLS 70

/* Ends and joins every known worker (bounded by its current read). An operation
 * calls it before it resets the capture state, so that a late frame of an
 * earlier worker is never taken for its own. */
void vr_retire_workers(void);
/* 0 started; -2 the thread could not be created. */
int vrVerifyFp(void);
int vrEnrollFp(void);
void *ExecThreadVerify(void *arg);
void *ExecThreadEnroll(void *arg);
/* Ask the worker to end; with `wait`, wait up to 7 s for it and send the get-id
 * frame when it was still running. Always 0. */
int vrStopVerify(int wait);
int vrStopEnroll(int wait);
/* vrStopVerify(1) that runs `before_get_id` (when not null) once the worker
 * has left its transfer (joined), before the get-id frame. */
int vrStopVerifyThen(void (*before_get_id)(void));
/* Ends and joins every known worker; sends nothing. */
int vrStopThread(void);
/* Ends and joins the workers, then closes the USB device. */
VURO_API void closedev(void);

#ifdef __cplusplus
}
#endif

#endif
