/*
 * The generic libfprint back end, its inner half: the private record's shared
 * fields, notifications, host records and their prints, the libfprint
 * callbacks and the internal steps (device start and stop, waiting, enroll and
 * identify steps, the gallery). The operations are in community_backend.cpp.
 *
 * Threads: every libfprint call and callback runs on the host thread of the
 * running operation, inside the waiting loops. community_ops_stop_by_user
 * runs on another host thread; it writes ops_result and ops_done (always
 * through the atomic accessors below, ops_result first) and reads the host
 * status only.
 */
#include <libintl.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "fprint0/fprint.h"

#include "aes_128_cfb.h"
#include "community_define.h"
#include "community_internal.h"

#define _(text) dcgettext(VURO_TEXT_DOMAIN, text, LC_MESSAGES)

using namespace community;

namespace community
{

constexpr int MS_PER_S = 1000;

community_fpdev *community_priv(bio_dev *dev)
{
    return static_cast<community_fpdev *>(dev->dev_priv);
}

/* ---- fields shared with the stop thread ---- */

void community_set_result(community_fpdev *p, int value)
{
    __atomic_store_n(&p->ops_result, value, __ATOMIC_SEQ_CST);
}

int community_get_result(community_fpdev *p)
{
    return __atomic_load_n(&p->ops_result, __ATOMIC_SEQ_CST);
}

void community_set_done(community_fpdev *p, bool value)
{
    __atomic_store_n(&p->ops_done, value, __ATOMIC_SEQ_CST);
}

bool community_is_done(community_fpdev *p)
{
    return __atomic_load_n(&p->ops_done, __ATOMIC_SEQ_CST);
}

/* sample_times is read by progress watchers on other threads. */
void community_set_sample_times(community_fpdev *p, int value)
{
    __atomic_store_n(&p->sample_times, value, __ATOMIC_SEQ_CST);
}

/* ---- notifications ---- */

void community_log_notify(bio_dev *dev)
{
    bio_print_debug("%s\n", bio_get_notify_mid_mesg(dev));
}

/* Writes the 1106 text into extra_info before the id is set. */
void community_notify_extra(bio_dev *dev, const char *format, ...)
{
    community_fpdev *p = community_priv(dev);
    va_list args;
    va_start(args, format);
    vsnprintf(p->extra_info, sizeof p->extra_info, format, args);
    va_end(args);
    bio_set_notify_abs_mid(dev, COMMUNITY_ENROLL_EXTRA);
}

bool community_is_retry(int result)
{
    return result >= FP_ENROLL_RETRY && result <= FP_ENROLL_RETRY_REMOVE_FINGER;
}

/* FP_*_RETRY* -> COMMUNITY_COMMON_RETRY* */
int community_retry_mid(int result)
{
    return COMMUNITY_COMMON_RETRY + (result - FP_ENROLL_RETRY);
}

/* ---- host records ---- */

feature_info *community_read_features(bio_dev *dev, int uid, int idx_start, int idx_end)
{
    sqlite3 *db = bio_sto_connect_db();
    if (db == NULL) {
        bio_print_error("%s: cannot open the feature database\n", dev->device_name);
        return NULL;
    }
    feature_info *list = bio_sto_get_feature_info(db, uid, dev->bioinfo.biotype, dev->device_name,
                                                  idx_start, idx_end);
    bio_sto_disconnect_db(db);
    return list;
}

int community_count_records(feature_info *list)
{
    int n = 0;
    for (feature_info *i = list; i != NULL; i = i->next)
        n++;
    return n;
}

/* The record holding the sample at position pos (past the end: the last). */
feature_info *community_record_of_sample(feature_info *list, int pos, feature_sample **sample)
{
    feature_info *last = NULL;
    feature_sample *last_sample = NULL;
    int n = 0;
    for (feature_info *i = list; i != NULL; i = i->next)
        for (feature_sample *s = i->sample; s != NULL; s = s->next, n++) {
            last = i;
            last_sample = s;
            if (n == pos) {
                *sample = s;
                return i;
            }
        }
    *sample = last_sample;
    return last;
}

/* Logs one record of a list without its successors. */
void community_print_record(feature_info *record)
{
    feature_info *next = record->next;
    record->next = NULL;
    print_feature_info(record);
    record->next = next;
}

/* ---- one stored sample <-> one print ---- */

struct fp_print_data *community_rebuild_print(const char *data, const char *key)
{
    if (data == NULL)
        return NULL;
    unsigned char *bytes = static_cast<unsigned char *>(malloc(strlen(data) * 3 / 4 + 3));
    if (bytes == NULL)
        return NULL;
    struct fp_print_data *print = NULL;
    const int len = bio_base64_decode(data, bytes);
    if (len > 0 && community_internal_aes_decrypt(bytes, len, key, bytes) == 0)
        print = fp_print_data_from_data(bytes, static_cast<size_t>(len));
    free(bytes);
    return print;
}

/* Base64 text of the encrypted serialised print; null on failure. */
char *community_encode_print(struct fp_print_data *print, const char *key)
{
    unsigned char *bytes = NULL;
    const size_t len = fp_print_data_get_data(print, &bytes);
    if (len == 0 || len > static_cast<size_t>(INT32_MAX / 2))
        return NULL;
    const int n = static_cast<int>(len);
    unsigned char *enc = static_cast<unsigned char *>(malloc(len));
    char *text = static_cast<char *>(calloc(static_cast<size_t>(4 * ((n + 2) / 3) + 1), 1));
    char *result = NULL;
    if (enc != NULL && text != NULL && community_internal_aes_encrypt(bytes, n, key, enc) == 0) {
        bio_base64_encode(enc, text, n);
        result = bio_sto_new_str(text);
    }
    free(bytes);
    free(enc);
    free(text);
    return result;
}

/* ---- libfprint callbacks ---- */

void community_stop_enroll_now(bio_dev *dev, struct fp_dev *fpdev);

void community_enroll_finish(bio_dev *dev, struct fp_dev *fpdev, int result)
{
    community_set_result(community_priv(dev), result);
    community_stop_enroll_now(dev, fpdev);
}

} // namespace community

extern "C" {

void community_internal_enroll_stopped_cb(struct fp_dev *, void *user_data)
{
    community_priv(static_cast<bio_dev *>(user_data))->ops_stopped = true;
}

void community_internal_identify_stopped_cb(struct fp_dev *, void *user_data)
{
    community_priv(static_cast<bio_dev *>(user_data))->ops_stopped = true;
}

void community_internal_enroll_stage_cb(struct fp_dev *fpdev, int result,
                                        struct fp_print_data *print, struct fp_img *,
                                        void *user_data)
{
    bio_dev *dev = static_cast<bio_dev *>(user_data);
    community_fpdev *p = community_priv(dev);
    if (result < 0) {
        community_notify_extra(dev, _("Unknown error, error code: %d"), result);
        community_log_notify(dev);
        community_enroll_finish(dev, fpdev, DOR_FAIL);
        return;
    }
    switch (result) {
    case FP_ENROLL_COMPLETE:
        if (print != NULL) {
            bio_set_notify_abs_mid(dev, COMMUNITY_ENROLL_COMPLETE);
            p->enrolled_print = print;
            community_log_notify(dev);
            community_enroll_finish(dev, fpdev, 0);
        } else {
            community_notify_extra(dev, "%s",
                                   _("Enroll failed: The feature was successfully sampled, but "
                                     "the encoding of the sampling feature could not be "
                                     "generated"));
            community_log_notify(dev);
            community_enroll_finish(dev, fpdev, DOR_FAIL);
        }
        return;
    case FP_ENROLL_FAIL:
        bio_set_notify_abs_mid(dev, COMMUNITY_ENROLL_FAIL);
        community_log_notify(dev);
        community_enroll_finish(dev, fpdev, DOR_FAIL);
        return;
    case FP_ENROLL_PASS:
        community_notify_extra(dev,
                               _("The %d [%d/%d] sampling was successful, in the next sampling: "
                                 "please press and lift your finger (Some devices need to swipe "
                                 "your finger)"),
                               p->sample_times, p->sample_times, p->enroll_times);
        community_log_notify(dev);
        community_set_sample_times(p, p->sample_times + 1);
        community_internal_timeout_tv_update(dev);
        return;
    default:
        if (community_is_retry(result)) {
            bio_set_notify_abs_mid(dev, community_retry_mid(result));
            community_log_notify(dev);
        }
        community_enroll_finish(dev, fpdev, DOR_FAIL);
        return;
    }
}

void community_internal_identify_cb(struct fp_dev *, int result, size_t match_offset,
                                    struct fp_img *, void *user_data)
{
    bio_dev *dev = static_cast<bio_dev *>(user_data);
    community_fpdev *p = community_priv(dev);
    int outcome = DOR_NO_MATCH;
    if (result < 0) {
        community_notify_extra(dev, _("Unknown error, error code: %d"), result);
        bio_print_warning("%s\n", p->extra_info);
    } else if (result == FP_VERIFY_MATCH) {
        bio_set_notify_mid(dev, NOTIFY_COMM_SUCCESS);
        community_log_notify(dev);
        outcome = static_cast<int>(match_offset);
    } else if (result == FP_VERIFY_NO_MATCH) {
        bio_set_notify_mid(dev, NOTIFY_COMM_FAIL);
        community_log_notify(dev);
    } else if (community_is_retry(result)) {
        bio_set_notify_abs_mid(dev, community_retry_mid(result));
        community_log_notify(dev);
    }
    community_set_result(p, outcome);
    community_set_done(p, true);
}

} // extern "C"

namespace community
{

void community_stop_enroll_now(bio_dev *dev, struct fp_dev *fpdev)
{
    fp_async_enroll_stop(fpdev, community_internal_enroll_stopped_cb, dev);
    community_set_done(community_priv(dev), true);
}

/* Handles events in slices until the stop callback has run. */
void community_wait_stopped(community_fpdev *p)
{
    while (!p->ops_stopped)
        if (fp_handle_events_timeout(&p->ops_detection_interval_tv) < 0)
            p->ops_stopped = true;
}

bool community_deadline_reached(const struct timeval *deadline)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    return now.tv_sec > deadline->tv_sec ||
           (now.tv_sec == deadline->tv_sec && now.tv_usec >= deadline->tv_usec);
}

/* Clears ops_done for a new libfprint operation unless a stop has already
 * been asked for; false then. The stop thread writes ops_result before
 * ops_done, so a stop is either seen here or sets ops_done again later. */
bool community_begin_step(community_fpdev *p)
{
    community_set_done(p, false);
    if (community_get_result(p) == DOR_STOP_BY_USER) {
        community_set_done(p, true);
        return false;
    }
    return true;
}

/* Every operation starts from a clean outcome (see the report on ops_result). */
void community_begin_operation(community_fpdev *p)
{
    community_set_result(p, DOR_FAIL);
    community_set_done(p, false);
}

/* Opens every listed device of our driver id; keeps the first that opens. */
int community_open_matching(bio_dev *dev, struct fp_dscv_dev **list)
{
    community_fpdev *p = community_priv(dev);
    int count = 0;
    for (int i = 0; list[i] != NULL; i++) {
        struct fp_driver *drv = fp_dscv_dev_get_driver(list[i]);
        if (fp_driver_get_driver_id(drv) != p->community_driver_id)
            continue;
        struct fp_dev *opened = fp_dev_open(list[i]);
        if (opened == NULL) {
            bio_print_warning(_("Could not open device (driver %s)"), fp_driver_get_full_name(drv));
            continue;
        }
        count++;
        if (p->dev == NULL)
            p->dev = opened;
        else
            fp_dev_close(opened);
    }
    return count;
}

} // namespace community

extern "C" {

/* ---- internal steps ---- */

int community_internal_device_init(bio_dev *dev)
{
    community_fpdev *p = community_priv(dev);
    if (fp_init() < 0)
        return 0;
    struct fp_dscv_dev **list = fp_discover_devs();
    if (list == NULL)
        return 0;
    if (p->dev != NULL) {
        fp_dev_close(p->dev);
        p->dev = NULL;
    }
    const int count = community_open_matching(dev, list);
    fp_dscv_devs_free(list);
    if (count == 0)
        return 0;
    community_set_result(p, DOR_FAIL);
    community_set_done(p, true);
    p->ops_stopped = true;
    p->ops_timeout_ms = bio_get_ops_timeout_ms();
    p->ops_detection_interval_tv.tv_sec = 0;
    p->ops_detection_interval_tv.tv_usec = COMMUNITY_DETECTION_INTERVAL_US;
    p->enroll_times = fp_dev_get_nr_enroll_stages(p->dev);
    community_set_sample_times(p, 0);
    p->enrolled_print = NULL;
    return count;
}

void community_internal_device_free(bio_dev *dev)
{
    community_fpdev *p = community_priv(dev);
    if (p->dev != NULL)
        fp_dev_close(p->dev);
    p->dev = NULL;
    community_set_result(p, DOR_FAIL);
    community_set_done(p, true);
    p->ops_stopped = true;
    if (p->enrolled_print != NULL) {
        fp_print_data_free(p->enrolled_print);
        p->enrolled_print = NULL;
    }
    fp_exit();
}

void community_internal_timeout_tv_update(bio_dev *dev)
{
    community_fpdev *p = community_priv(dev);
    struct timeval now;
    gettimeofday(&now, NULL);
    p->ops_timeout_tv.tv_sec = now.tv_sec + p->ops_timeout_ms / MS_PER_S;
    p->ops_timeout_tv.tv_usec = now.tv_usec;
}

void community_internal_interactive_waiting(bio_dev *dev)
{
    community_fpdev *p = community_priv(dev);
    community_internal_timeout_tv_update(dev);
    if (community_is_done(p))
        return;
    for (;;) {
        if (fp_handle_events_timeout(&p->ops_detection_interval_tv) < 0)
            community_set_done(p, true);
        /* The deadline wins over an end in the same slice. */
        if (community_deadline_reached(&p->ops_timeout_tv)) {
            community_set_result(p, DOR_TIMEOUT);
            community_set_done(p, true);
            return;
        }
        if (community_is_done(p))
            return;
    }
}

int community_internal_enroll_stop(bio_dev *dev)
{
    community_fpdev *p = community_priv(dev);
    p->ops_stopped = false;
    if (fp_async_enroll_stop(p->dev, community_internal_enroll_stopped_cb, dev) < 0)
        p->ops_stopped = true;
    community_wait_stopped(p);
    return 0;
}

int community_internal_identify_stop(bio_dev *dev)
{
    community_fpdev *p = community_priv(dev);
    p->ops_stopped = false;
    if (fp_async_identify_stop(p->dev, community_internal_identify_stopped_cb, dev) < 0)
        p->ops_stopped = true;
    community_wait_stopped(p);
    return 0;
}

int community_internal_enroll(bio_dev *dev)
{
    community_fpdev *p = community_priv(dev);
    if (!community_begin_step(p))
        return DOR_STOP_BY_USER;
    if (p->enrolled_print != NULL) {
        fp_print_data_free(p->enrolled_print);
        p->enrolled_print = NULL;
    }
    community_set_sample_times(p, 1);
    if (fp_async_enroll_start(p->dev, community_internal_enroll_stage_cb, dev) < 0) {
        bio_print_error(_("Failed to call function %s\n"), "community_internal_enroll");
        return DOR_FAIL;
    }
    community_internal_interactive_waiting(dev);
    community_internal_enroll_stop(dev);
    return community_get_result(p);
}

int community_internal_identify(bio_dev *dev, community_gallery *print_gallery)
{
    community_fpdev *p = community_priv(dev);
    if (!community_begin_step(p))
        return DOR_STOP_BY_USER;
    struct fp_print_data **prints = print_gallery != NULL ? print_gallery->prints : NULL;
    if (prints == NULL ||
        fp_async_identify_start(p->dev, prints, community_internal_identify_cb, dev) < 0) {
        bio_print_error(_("Failed to call function %s\n"), "community_internal_identify");
        return DOR_FAIL;
    }
    community_internal_interactive_waiting(dev);
    community_internal_identify_stop(dev);
    return community_get_result(p);
}

community_gallery *community_internal_create_fp_data(bio_dev *dev, feature_info *info_list)
{
    community_fpdev *p = community_priv(dev);
    int samples = 0;
    for (feature_info *i = info_list; i != NULL; i = i->next)
        for (feature_sample *s = i->sample; s != NULL; s = s->next)
            samples++;
    auto *g = static_cast<community_gallery *>(calloc(1, sizeof(community_gallery)));
    if (g == NULL)
        return NULL;
    g->prints = static_cast<struct fp_print_data **>(
        calloc(static_cast<size_t>(samples) + 1, sizeof(struct fp_print_data *)));
    g->sample_pos = static_cast<int *>(calloc(static_cast<size_t>(samples) + 1, sizeof(int)));
    if (g->prints == NULL || g->sample_pos == NULL) {
        community_internal_free_fp_data(g);
        return NULL;
    }
    int pos = 0;
    for (feature_info *i = info_list; i != NULL; i = i->next)
        for (feature_sample *s = i->sample; s != NULL; s = s->next, pos++) {
            struct fp_print_data *print = community_rebuild_print(s->data, p->aes_key);
            if (print == NULL) {
                bio_print_warning("%s: the sample of uid %d index %d does not rebuild into a "
                                  "print; left out\n",
                                  dev->device_name, i->uid, i->index);
                continue;
            }
            g->prints[g->count] = print;
            g->sample_pos[g->count] = pos;
            g->count++;
        }
    return g;
}

void community_internal_free_fp_data(community_gallery *print_gallery)
{
    if (print_gallery == NULL)
        return;
    for (int i = 0; print_gallery->prints != NULL && i < print_gallery->count; i++)
        fp_print_data_free(print_gallery->prints[i]);
    free(print_gallery->prints);
    free(print_gallery->sample_pos);
    free(print_gallery);
}

} // extern "C"
