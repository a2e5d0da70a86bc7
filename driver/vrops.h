/*
 * What the capture operations (enroll, verify, identify, stop, clean, search,
 * close) share: the private record, and the values that the host's stop thread
 * or a discovery on another host thread may touch while an operation runs.
 * Those are read and written whole with atomic accesses, so that the threads
 * that meet in them never race.
 */
#ifndef VROPS_H
#define VROPS_H

#include <signal.h>
#include <string.h>

#include "community_ops.h"
#include "vr2549.h"

/* Total enrollment steps, the denominator of the per-step prompt. */
#define VR_ENROLL_STEPS 10
/* Poll loop pauses: a short settle each pass, a long one when nothing happened. */
#define VR_POLL_SETTLE_US 100
#define VR_POLL_IDLE_US 100000

inline community_fpdev *vr_priv(bio_dev *dev)
{
    return dev ? static_cast<community_fpdev *>(dev->dev_priv) : nullptr;
}

/* The private record's outcome: the stop thread writes DOR_STOP_BY_USER at any
 * moment; the operation thread reads it after each idle pause. */
inline int vr_ops_result(bio_dev *dev)
{
    community_fpdev *priv = vr_priv(dev);
    return priv ? __atomic_load_n(&priv->ops_result, __ATOMIC_ACQUIRE) : 0;
}

inline void vr_set_ops_result(bio_dev *dev, int result)
{
    community_fpdev *priv = vr_priv(dev);
    if (priv)
        __atomic_store_n(&priv->ops_result, result, __ATOMIC_RELEASE);
}

/* Written by every entry point, read by the stop operation on another thread. */
inline void vr_set_usr_state(int state)
{
    __atomic_store_n(&m_usr_state, state, __ATOMIC_SEQ_CST);
}

inline int vr_usr_state()
{
    return __atomic_load_n(&m_usr_state, __ATOMIC_SEQ_CST);
}

/* The sensor-absent flag, written by discovery on another host thread. */
inline int vr_plug_out()
{
    return __atomic_load_n(const_cast<sig_atomic_t *>(&g_usb_dev_plug_out), __ATOMIC_ACQUIRE);
}

/* Writes the text shown behind notification 1106. A host thread may copy it
 * while the operation runs (after it saw the notification change, with atomic
 * byte loads): every byte is stored whole, so the two threads never race. */
inline void vr_set_extra_info(bio_dev *dev, const char *text)
{
    community_fpdev *priv = vr_priv(dev);
    if (!priv)
        return;
    size_t n = strnlen(text, COMMUNITY_EXTRA_INFO_LEN - 1);
    __atomic_store_n(&priv->extra_info[n], '\0', __ATOMIC_RELAXED);
    for (size_t i = 0; i < n; i++)
        __atomic_store_n(&priv->extra_info[i], text[i], __ATOMIC_RELAXED);
    /* The notification set next (a sequentially consistent store) publishes them. */
}

extern "C" {
/* Stores the enrolled finger (opFeatureOut as its template file, and its host
 * record), replacing what the index held, and sets the success codes; 0 stored,
 * -1 nothing changed (no code set). */
int plenvo_enroll_success(bio_dev *dev, int uid, int idx, char *bio_idx_name);
}

/* Opens the sensor when it is not open and starts a worker with `start`;
 * 0 started, else non-zero. */
int vr_open_and_start(int (*start)(void));

#endif
