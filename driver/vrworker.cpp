/*
 * Capture workers and teardown.
 *
 * Both workers follow the same capture exchange with the sensor (arm, first
 * packet within 1 s, rest of the frame at 2 s per packet, capture-end): it is
 * written once, in capture_exchange(), and the two workers differ only in what
 * they do with its outcome. The verify worker processes one frame and ends;
 * the enroll worker goes on until ten captures are accepted or no frame came
 * for more than 30 s.
 *
 * Threads meet here in three ways:
 *   - the exit flags (m_verifyExit, m_enrollExit) and do_request_to_end_capture_process,
 *     raised by the operation thread or the host's stop thread at any moment and
 *     tested by the worker after every read;
 *   - the handles m_thrdHdlVerify / m_thrdHdlEnroll, published by the creator and
 *     cleared by the worker as its last act on them, polled by a waiting stop;
 *   - the bookkeeping of known workers (thread id, alive), written only by the
 *     operation-side threads that create and join workers (one host call at a time).
 */
#include "vrworker.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "community_ops.h"
#include "vrUsb.h"
#include "vrcapture.h"
#include "vrfeature.h"
#include "vrfile.h"
#include "vrops.h"

namespace
{

/* One kind of capture worker. */
struct vr_worker {
    const char *name;        /* "verify" / "enroll", in the log lines */
    const char *armed_log;   /* logged after every arming attempt, or null */
    const char *tx_fail_log; /* logged when the arming frame cannot be sent */
    const char *exit_log;    /* logged when asked to end */
    const unsigned char *arm_cmd;
    std::atomic<int> *exit_flag;
    std::atomic<pthread_t> *handle;
    void *(*body)(void *);
    /* Held by the creator until the handle is published: the worker cannot clear
     * a handle that has not been written yet. */
    pthread_mutex_t start_lock;
    /* Cleared by the worker as its very last act. */
    std::atomic<bool> alive;
    /* Creator and joiner only (operation-side threads, one host call at a time). */
    pthread_t thread;
    bool known;
};

vr_worker g_verify_worker = {"verify",
                             "tx vrfy\n",
                             "verify tx fail\n",
                             "verify exit\n",
                             m_verify_beg_cmd,
                             &m_verifyExit,
                             &m_thrdHdlVerify,
                             ExecThreadVerify,
                             PTHREAD_MUTEX_INITIALIZER,
                             {false},
                             0,
                             false};
vr_worker g_enroll_worker = {"enroll",
                             nullptr,
                             "enroll tx fail",
                             "enroll block\n",
                             m_capture_beg_cmd,
                             &m_enrollExit,
                             &m_thrdHdlEnroll,
                             ExecThreadEnroll,
                             PTHREAD_MUTEX_INITIALIZER,
                             {false},
                             0,
                             false};
vr_worker *const g_workers[] = {&g_verify_worker, &g_enroll_worker};

enum vr_capture {
    VR_CAPTURE_FRAME,   /* a whole frame is in g_imgbuf; capture-end sent */
    VR_CAPTURE_NOTHING, /* no frame (no finger, or cut short); the sensor is still armed */
    VR_CAPTURE_EXIT,    /* asked to end */
    VR_CAPTURE_TX_FAIL, /* the arming frame could not be sent; m_bThreadFailExit raised */
};

bool end_requested(const vr_worker *w)
{
    // Raised by the operation thread or the host's stop thread at any moment;
    // tested only here, between reads.
    return w->exit_flag->load() != 0 || do_request_to_end_capture_process.load() != 0;
}

/* Arms the sensor and reads one frame into g_imgbuf; `last` gets the result of
 * the last send or read. */
vr_capture capture_exchange(const vr_worker *w, int *last)
{
    *last = ssUsbTxd(nullptr, w->arm_cmd, VURO_CMD_BYTES);
    if (w->armed_log)
        vuro_print_debug("%s", w->armed_log);
    if (*last != 0) {
        vuro_print_debug("%s", w->tx_fail_log);
        m_bThreadFailExit = 1;
        return VR_CAPTURE_TX_FAIL;
    }
    int len = static_cast<int>(m_S_LEN);
    *last = ssUsbRxd(nullptr, g_imgbuf, &len, VR_FIRST_READ_WAIT);
    if (end_requested(w)) {
        vuro_print_debug("%s", w->exit_log);
        return VR_CAPTURE_EXIT;
    }
    if (*last != 0)
        return VR_CAPTURE_NOTHING;
    len = m_imgSize - static_cast<int>(m_S_LEN);
    *last = ssUsbRxd(nullptr, g_imgbuf + m_S_LEN, &len, VR_FRAME_READ_WAIT);
    vuro_print_debug("%s 2nd %d\n", w->name, *last);
    if (*last == 0) {
        stopfp(0);
        return VR_CAPTURE_FRAME;
    }
    if (end_requested(w)) {
        vuro_print_debug("%s", w->exit_log);
        return VR_CAPTURE_EXIT;
    }
    return VR_CAPTURE_NOTHING;
}

void worker_begins(vr_worker *w)
{
    // The creator publishes our handle before it lets go of the lock.
    pthread_mutex_lock(&w->start_lock);
    pthread_mutex_unlock(&w->start_lock);
}

void worker_ends(vr_worker *w, int last)
{
    // A waiting stop polls the handle: from here on it may send the get-id frame
    // and return; whoever starts the next worker joins this thread.
    w->handle->store(0);
    vuro_print_debug("%s thread exit %x\n", w->name, static_cast<unsigned>(last));
    w->alive = false;
}

/* Ends (exit flag) and joins a known worker. Bounded by the worker's current read. */
void retire(vr_worker *w)
{
    if (!w->known)
        return;
    if (w->alive)
        w->exit_flag->store(1);
    pthread_join(w->thread, nullptr);
    w->known = false;
}

/* Joins a known worker that has already ended; a running one stays known. */
void reclaim_if_ended(vr_worker *w)
{
    if (w->known && !w->alive)
        retire(w);
}

int start_worker(vr_worker *w)
{
    /* Two workers never run at once: an earlier one has ended, or ends now. */
    vr_retire_workers();
    w->exit_flag->store(0);
    pthread_mutex_lock(&w->start_lock);
    w->alive = true;
    pthread_t t;
    if (pthread_create(&t, nullptr, w->body, nullptr) != 0) {
        w->alive = false;
        w->handle->store(0);
        pthread_mutex_unlock(&w->start_lock);
        vuro_print_debug("CreateThread err\n");
        return -2;
    }
    w->thread = t;
    w->known = true;
    w->handle->store(t);
    pthread_mutex_unlock(&w->start_lock);
    return 0;
}

/* `before_get_id`, when given, runs once no worker is inside a transfer (the
 * worker is joined for it, however long its current read lasts), before the
 * get-id frame. */
int stop_worker(vr_worker *w, int wait, void (*before_get_id)(void))
{
    // The worker sees the flag after its current read and ends.
    w->exit_flag->store(1);
    if (!wait)
        return 0;
    ssCancelRx();
    if (w->handle->load() == 0) {
        reclaim_if_ended(w);
        if (before_get_id)
            before_get_id();
        return 0;
    }
    for (int i = 0; i < VR_STOP_POLLS; i++) {
        usleep(VR_STOP_POLL_US);
        if (w->handle->load() == 0)
            break;
    }
    w->handle->store(0);
    vuro_print_debug("<<exit %s thread\n", w->name);
    if (before_get_id) {
        retire(w);
        before_get_id();
    }
    stopfp(1);
    reclaim_if_ended(w);
    return 0;
}

} // namespace

void vr_retire_workers(void)
{
    for (vr_worker *w : g_workers)
        retire(w);
}

void *ExecThreadVerify(void *)
{
    vr_worker *w = &g_verify_worker;
    int last = 0;
    worker_begins(w);
    for (;;) {
        vr_capture c = capture_exchange(w, &last);
        if (c == VR_CAPTURE_FRAME) {
            dealImg();
            break;
        }
        if (c != VR_CAPTURE_NOTHING)
            break;
        stopfp(0);
    }
    worker_ends(w, last);
    return nullptr;
}

void *ExecThreadEnroll(void *)
{
    vr_worker *w = &g_enroll_worker;
    int last = 0;
    worker_begins(w);
    time_t window_start = time(nullptr);
    for (;;) {
        vr_capture c = capture_exchange(w, &last);
        if (c == VR_CAPTURE_FRAME) {
            dealImg();
            vuro_print_debug("stage=%d - %d\n", opFeatureCnt.load(), enroll_step_num.load());
            if (opFeatureCnt > VR_ENROLL_CAPTURES - 1)
                break;
            window_start = time(nullptr);
            continue;
        }
        if (c != VR_CAPTURE_NOTHING)
            break;
        if (do_request_to_end_capture_process) {
            vuro_print_debug("%s", w->exit_log);
            break;
        }
        if (time(nullptr) - window_start > VR_ENROLL_WINDOW_S) {
            vuro_print_debug("enroll time out exit\n");
            m_bopTimeout = 1;
            break;
        }
        stopfp(0);
    }
    worker_ends(w, last);
    return nullptr;
}

int vr_open_and_start(int (*start)(void))
{
    if (!isdevOpened() && opendev() != 0)
        return -1;
    return start() != 0 ? -1 : 0;
}

int vrVerifyFp(void)
{
    return start_worker(&g_verify_worker);
}

int vrEnrollFp(void)
{
    return start_worker(&g_enroll_worker);
}

int vrStopVerify(int wait)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", "vrStopVerify");
    return stop_worker(&g_verify_worker, wait, nullptr);
}

int vrStopVerifyThen(void (*before_get_id)(void))
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", "vrStopVerify");
    return stop_worker(&g_verify_worker, 1, before_get_id);
}

int vrStopEnroll(int wait)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", "vrStopEnroll");
    return stop_worker(&g_enroll_worker, wait, nullptr);
}

int vrStopThread(void)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", "vrStopThread");
    for (vr_worker *w : g_workers) {
        pthread_t h = w->handle->load();
        if (h != 0) {
            vuro_print_debug("<<exit %s thread\n", w->name);
            w->exit_flag->store(1);
        }
        retire(w);
        if (h != 0)
            w->handle->store(0);
    }
    return 0;
}

void closedev(void)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", "closedev");
    ssCancelRx();
    /* No worker is inside a transfer on the handle after this. */
    vrStopThread();
    ssUsbClose(1);
}

void vuro_ops_close(bio_dev *dev)
{
    get_vuro_driver_config();
    vuro_print_debug(">>%s\n", "vuro_ops_close");
    vr_set_usr_state(OPS_TYPE_CLOSE);
    closedev();
    community_fpdev *priv = vr_priv(dev);
    if (!priv)
        return;
    priv->dev = nullptr;
    vr_set_ops_result(dev, DOR_FAIL);
    __atomic_store_n(&priv->ops_done, true, __ATOMIC_SEQ_CST);
    __atomic_store_n(&priv->ops_stopped, true, __ATOMIC_SEQ_CST);
}
