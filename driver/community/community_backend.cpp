/*
 * The generic libfprint back end: a complete operation set for the host on
 * libfprint's 0.x calls (the fprint0 layer on libfprint 2). Prints are
 * enrolled with libfprint's staged enrollment and kept in the host's feature
 * database as Base64 text of their AES-128-CFB encryption; verify, identify
 * and search rebuild them into a gallery for libfprint's identification.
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

#define _(text) dcgettext(VURO_TEXT_DOMAIN, text, LC_MESSAGES)

namespace
{

constexpr int STOP_POLL_MS = 100;
constexpr char COMMUNITY_BACKEND_KEY[] = "Backend";
constexpr char COMMUNITY_BACKEND_VALUE[] = "community";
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
    __attribute__((format(printf, 2, 3)));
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

} // namespace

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

namespace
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

} // namespace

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

namespace
{

/* The codes one of verify / identify / search gives for each outcome. */
struct community_match_codes {
    int running;
    int match;
    int no_match;
    int timeout;
    int stopped;
};

constexpr community_match_codes VERIFY_CODES = {DEVS_VERIFY_DOING, OPS_VERIFY_MATCH,
                                                OPS_VERIFY_NO_MATCH, OPS_VERIFY_TIMEOUT,
                                                OPS_VERIFY_STOP_BY_USER};
constexpr community_match_codes IDENTIFY_CODES = {DEVS_IDENTIFY_DOING, OPS_IDENTIFY_MATCH,
                                                  OPS_IDENTIFY_NO_MATCH, OPS_IDENTIFY_TIMEOUT,
                                                  OPS_IDENTIFY_STOP_BY_USER};
constexpr community_match_codes SEARCH_CODES = {DEVS_SEARCH_DOING, OPS_SEARCH_MATCH,
                                                OPS_SEARCH_NO_MATCH, OPS_SEARCH_TIMEOUT,
                                                OPS_SEARCH_STOP_BY_USER};

void community_set_abs(bio_dev *dev, int code)
{
    bio_set_ops_abs_result(dev, code);
    bio_set_notify_abs_mid(dev, code);
}

void community_set_common(bio_dev *dev, int code)
{
    bio_set_ops_result(dev, code);
    bio_set_notify_mid(dev, code);
}

/* The full code for a failed identification step; 0 for none. */
int community_failure_code(const community_match_codes &codes, int result)
{
    switch (result) {
    case DOR_TIMEOUT:
        return codes.timeout;
    case DOR_NO_MATCH:
        return codes.no_match;
    case DOR_STOP_BY_USER:
        return codes.stopped;
    default:
        return 0;
    }
}

void community_start_sample(bio_dev *dev)
{
    bio_set_notify_abs_mid(dev, COMMUNITY_SAMPLE_START);
    community_log_notify(dev);
}

/*
 * Verify and identify: one identification over the user's features in the
 * index range. The matched record (null when none) stays in *list; the step
 * result is returned.
 */
int community_match_once(bio_dev *dev, const community_match_codes &codes, int uid, int idx_start,
                         int idx_end, feature_info **list, feature_info **matched)
{
    community_fpdev *p = community_priv(dev);
    community_begin_operation(p);
    bio_set_dev_status(dev, codes.running);
    *list = community_read_features(dev, uid, idx_start, idx_end);
    print_feature_info(*list);
    community_gallery *gallery = community_internal_create_fp_data(dev, *list);
    community_start_sample(dev);
    const int result = community_internal_identify(dev, gallery);
    *matched = NULL;
    if (result >= 0 && gallery != NULL && result < gallery->count) {
        feature_sample *sample = NULL;
        *matched = community_record_of_sample(*list, gallery->sample_pos[result], &sample);
    }
    community_internal_free_fp_data(gallery);
    return result;
}

void community_report_match(bio_dev *dev, const community_match_codes &codes, int result,
                            feature_info *matched)
{
    if (matched != NULL) {
        bio_print_debug("%s", _("Find the following feature matching:\n"));
        community_print_record(matched);
        community_set_abs(dev, codes.match);
        return;
    }
    const int code = community_failure_code(codes, result >= 0 ? DOR_NO_MATCH : result);
    if (code != 0)
        community_set_abs(dev, code);
}

/* Refusals shared by the operations: disabled device, or not ACTION_START. */
bool community_refused(bio_dev *dev, OpsActions action, int stopped_code)
{
    if (!dev->enable) {
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return true;
    }
    if (action != ACTION_START) {
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        community_set_abs(dev, stopped_code);
        return true;
    }
    return false;
}

/* ---- enroll ---- */

bool community_over_enroll_limit(bio_dev *dev, int uid)
{
    feature_info *list = community_read_features(dev, uid, 0, -1);
    const int feature_num = community_count_records(list);
    bio_sto_free_feature_info_list(list);
    bio_print_debug("feature_num : %d\n", feature_num);
    return feature_num >= COMMUNITY_ENROLL_LIMIT;
}

/* Encrypts and stores the enrolled print; 0, or -1 when it could not. */
int community_store_enrolled(bio_dev *dev, int uid, int idx, const char *bio_idx_name)
{
    community_fpdev *p = community_priv(dev);
    char *data = community_encode_print(p->enrolled_print, p->aes_key);
    fp_print_data_free(p->enrolled_print);
    p->enrolled_print = NULL;
    if (data == NULL)
        return -1;
    feature_info *info =
        bio_sto_new_feature_info(uid, dev->bioinfo.biotype, dev->device_name, idx, bio_idx_name);
    feature_sample *sample = bio_sto_new_feature_sample(-1, NULL);
    sample->no = 1;
    sample->data = data;
    info->sample = sample;
    print_feature_info(info);
    sqlite3 *db = bio_sto_connect_db();
    const int rc = db != NULL ? bio_sto_set_feature_info(db, info) : -1;
    if (db != NULL)
        bio_sto_disconnect_db(db);
    bio_sto_free_feature_info_list(info);
    return rc == 0 ? 0 : -1;
}

void community_enroll_failed(bio_dev *dev, int result)
{
    bio_set_ops_result(dev, OPS_COMM_FAIL);
    community_notify_extra(dev, _("Unknown error, error code: %d"), result);
    bio_print_warning("%s\n", community_priv(dev)->extra_info);
}

/* ---- search ---- */

/* A copy of the record holding sample `pos`, with a copy of that sample. */
feature_info *community_copy_found(feature_info *list, int pos)
{
    feature_sample *sample = NULL;
    feature_info *record = community_record_of_sample(list, pos, &sample);
    feature_info *copy = bio_sto_new_feature_info(record->uid, record->biotype, record->driver,
                                                  record->index, record->index_name);
    copy->sample = bio_sto_new_feature_sample(sample->no, sample->data);
    return copy;
}

void community_append(feature_info **list, feature_info *record)
{
    while (*list != NULL)
        list = &(*list)->next;
    *list = record;
}

/* One press found gallery position `at` (offset + r): record it and prompt for the next. */
void community_search_found(bio_dev *dev, feature_info *list, community_gallery *gallery,
                            int offset, int r, feature_info **found, int *count)
{
    const int g = gallery->sample_pos[offset + r];
    feature_info *copy = community_copy_found(list, g);
    bio_print_debug(_("Search from offset %d, index %d has been searched, global index "
                      "%d(%d + %d)\n"),
                    offset, r, g, offset, r);
    (*count)++;
    community_notify_extra(dev,
                           _("The %d feature has been searched(UID = %d, Index = %d, Index Name "
                             "= %s), please press your finger to continue the search"),
                           *count, copy->uid, copy->index, copy->index_name);
    community_log_notify(dev);
    community_append(found, copy);
}

/* Identifications from successive offsets until one fails or the gallery
 * ends; the step result that ended it (0 when the gallery ended). */
int community_search_loop(bio_dev *dev, feature_info *list, community_gallery *gallery,
                          feature_info **found)
{
    int offset = 0;
    int count = 0;
    while (gallery != NULL && offset < gallery->count) {
        community_gallery rest = {gallery->prints + offset, gallery->sample_pos + offset,
                                  gallery->count - offset};
        const int r = community_internal_identify(dev, &rest);
        if (r < 0 || r >= rest.count)
            return r < 0 ? r : DOR_NO_MATCH;
        community_search_found(dev, list, gallery, offset, r, found, &count);
        offset += r + 1;
    }
    return 0;
}

} // namespace

extern "C" {

/* ---- operations ---- */

int community_ops_driver_init(bio_dev *)
{
    return 0;
}

void community_ops_attach(bio_dev *) {}

void community_ops_detach(bio_dev *) {}

int community_ops_discover(bio_dev *dev)
{
    bio_print_info(_("Detect %s device\n"), dev->device_name);
    const int count = community_internal_device_init(dev);
    community_internal_device_free(dev);
    if (count == 0) {
        bio_print_info(_("No %s fingerprint device detected\n"), dev->device_name);
        return 0;
    }
    bio_print_info(_("There is %d %s fingerprint device detected\n"), count, dev->device_name);
    return count;
}

int community_ops_open(bio_dev *dev)
{
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_ops_result(dev, OPS_COMM_SUCCESS);
    bio_set_notify_mid(dev, NOTIFY_COMM_IDLE);
    if (!dev->enable) {
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return -1;
    }
    bio_set_dev_status(dev, DEVS_OPEN_DOING);
    community_notify_extra(dev, "%s", _("Initializing device ..."));
    if (community_internal_device_init(dev) == 0) {
        community_notify_extra(dev, "%s", _("Device failed to open"));
        bio_print_warning("%s\n", community_priv(dev)->extra_info);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        bio_set_ops_abs_result(dev, OPS_OPEN_FAIL);
        return -1;
    }
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_ops_abs_result(dev, OPS_OPEN_SUCCESS);
    return 0;
}

void community_ops_close(bio_dev *dev)
{
    community_internal_device_free(dev);
}

void community_ops_free(bio_dev *dev)
{
    community_fpdev *p = community_priv(dev);
    if (p == NULL)
        return;
    community_internal_device_free(dev);
    free(p->aes_key);
    free(p);
    dev->dev_priv = NULL;
}

int community_ops_enroll(bio_dev *dev, OpsActions action, int uid, int idx, char *bio_idx_name)
{
    if (!dev->enable) {
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return -1;
    }
    community_fpdev *p = community_priv(dev);
    if (community_over_enroll_limit(dev, uid)) {
        snprintf(p->extra_info, sizeof p->extra_info, "%s", _("exceed enroll limit"));
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        bio_set_ops_abs_result(dev, OPS_COMM_FAIL);
        bio_set_notify_abs_mid(dev, COMMUNITY_ENROLL_EXTRA);
        return -1;
    }
    if (action != ACTION_START) {
        community_set_common(dev, OPS_COMM_STOP_BY_USER);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        return -1;
    }
    community_begin_operation(p);
    bio_set_dev_status(dev, DEVS_ENROLL_DOING);
    community_start_sample(dev);
    const int result = community_internal_enroll(dev);
    if (result == DOR_STOP_BY_USER || result == DOR_TIMEOUT) {
        community_set_common(dev,
                             result == DOR_STOP_BY_USER ? OPS_COMM_STOP_BY_USER : OPS_COMM_TIMEOUT);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        return -1;
    }
    if (result < 0 || p->enrolled_print == NULL) {
        community_enroll_failed(dev, result);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        return -1;
    }
    if (community_store_enrolled(dev, uid, idx, bio_idx_name) != 0) {
        bio_print_error("%s: the enrolled print could not be stored\n", dev->device_name);
        community_set_common(dev, OPS_COMM_FAIL);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        return -1;
    }
    bio_set_notify_mid(dev, NOTIFY_COMM_SUCCESS);
    bio_set_ops_result(dev, OPS_COMM_SUCCESS);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return 0;
}

int community_ops_verify(bio_dev *dev, OpsActions action, int uid, int idx)
{
    if (community_refused(dev, action, OPS_VERIFY_STOP_BY_USER))
        return -1;
    feature_info *list = NULL;
    feature_info *matched = NULL;
    const int result = community_match_once(dev, VERIFY_CODES, uid, idx, idx, &list, &matched);
    community_report_match(dev, VERIFY_CODES, result, matched);
    bio_sto_free_feature_info_list(list);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return -1;
}

int community_ops_identify(bio_dev *dev, OpsActions action, int uid, int idx_start, int idx_end)
{
    if (community_refused(dev, action, OPS_IDENTIFY_STOP_BY_USER))
        return -1;
    feature_info *list = NULL;
    feature_info *matched = NULL;
    const int result =
        community_match_once(dev, IDENTIFY_CODES, uid, idx_start, idx_end, &list, &matched);
    community_report_match(dev, IDENTIFY_CODES, result, matched);
    const int found_uid = matched != NULL ? matched->uid : -1;
    bio_sto_free_feature_info_list(list);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return found_uid;
}

feature_info *community_ops_search(bio_dev *dev, OpsActions action, int uid, int idx_start,
                                   int idx_end)
{
    if (community_refused(dev, action, OPS_SEARCH_STOP_BY_USER))
        return NULL;
    community_begin_operation(community_priv(dev));
    bio_set_dev_status(dev, DEVS_SEARCH_DOING);
    feature_info *list = community_read_features(dev, uid, idx_start, idx_end);
    print_feature_info(list);
    community_gallery *gallery = community_internal_create_fp_data(dev, list);
    community_start_sample(dev);
    feature_info *found = NULL;
    const int result = community_search_loop(dev, list, gallery, &found);
    community_internal_free_fp_data(gallery);
    bio_sto_free_feature_info_list(list);
    if (found == NULL) {
        const int code = community_failure_code(SEARCH_CODES, result < 0 ? result : DOR_NO_MATCH);
        if (code != 0)
            community_set_abs(dev, code);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        return NULL;
    }
    bio_print_debug("Find the following feature matching:\n");
    print_feature_info(found);
    community_set_abs(dev, OPS_SEARCH_MATCH);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return found;
}

int community_ops_clean(bio_dev *dev, OpsActions action, int uid, int idx_start, int idx_end)
{
    if (community_refused(dev, action, OPS_CLEAN_STOP_BY_USER))
        return 0;
    bio_set_dev_status(dev, DEVS_CLEAN_DOING);
    sqlite3 *db = bio_sto_connect_db();
    const int rc = db != NULL ? bio_sto_clean_feature_info(db, uid, dev->bioinfo.biotype,
                                                           dev->device_name, idx_start, idx_end)
                              : -1;
    if (db != NULL)
        bio_sto_disconnect_db(db);
    if (rc != 0) {
        bio_set_ops_result(dev, OPS_CLEAN_FAIL);
        bio_set_notify_mid(dev, NOTIFY_CLEAN_FAIL);
    } else {
        community_set_abs(dev, OPS_CLEAN_SUCCESS);
    }
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    return rc;
}

feature_info *community_ops_get_feature_list(bio_dev *dev, OpsActions action, int uid,
                                             int idx_start, int idx_end)
{
    if (community_refused(dev, action, OPS_GET_FLIST_STOP_BY_USER))
        return NULL;
    bio_set_dev_status(dev, DEVS_GET_FLIST_DOING);
    feature_info *list = community_read_features(dev, uid, idx_start, idx_end);
    print_feature_info(list);
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    community_set_abs(dev, OPS_GET_FLIST_SUCCESS);
    return list;
}

int community_ops_stop_by_user(bio_dev *dev, int waiting_ms)
{
    community_fpdev *p = community_priv(dev);
    const int timeout_ms = bio_get_ops_timeout_ms();
    const int status = bio_get_dev_status(dev);
    bio_print_info(_("Device %s[%d] received interrupt request\n"), dev->device_name,
                   dev->driver_id);
    const int limit_ms = waiting_ms < timeout_ms ? waiting_ms : timeout_ms;
    if (status % 100 != 0) {
        bio_set_dev_status(dev, status / 100 * 100 + DEVS_COMM_STOP_BY_USER);
        /* The operation thread may now see ops_done at its next slice. */
        community_set_result(p, DOR_STOP_BY_USER);
        community_set_done(p, true);
    }
    for (int waited = 0; bio_get_dev_status(dev) % 100 != 0 && waited < limit_ms;
         waited += STOP_POLL_MS)
        usleep(STOP_POLL_MS * 1000);
    if (bio_get_dev_status(dev) % 100 != 0) {
        bio_set_dev_status(dev, status);
        return -1;
    }
    return 0;
}

bool community_backend_requested(bio_dev *dev, GKeyFile *conf)
{
    if (conf == NULL || dev->device_name == NULL)
        return false;
    gchar *backend = g_key_file_get_string(conf, dev->device_name, COMMUNITY_BACKEND_KEY, NULL);
    const bool requested = backend != NULL && strcmp(backend, COMMUNITY_BACKEND_VALUE) == 0;
    g_free(backend);
    return requested;
}

void community_install_ops(bio_dev *dev)
{
    bio_print_info("%s: the generic libfprint back end runs this device\n", dev->device_name);
    dev->ops_driver_init = community_ops_driver_init;
    dev->ops_free = community_ops_free;
    dev->ops_discover = community_ops_discover;
    dev->ops_open = community_ops_open;
    dev->ops_close = community_ops_close;
    dev->ops_capture = NULL;
    dev->ops_enroll = community_ops_enroll;
    dev->ops_verify = community_ops_verify;
    dev->ops_identify = community_ops_identify;
    dev->ops_search = community_ops_search;
    dev->ops_clean = community_ops_clean;
    dev->ops_get_feature_list = community_ops_get_feature_list;
    dev->ops_feature_rename = NULL;
    dev->ops_stop_by_user = community_ops_stop_by_user;
    dev->ops_get_dev_status_mesg = community_ops_get_dev_status_mesg;
    dev->ops_get_ops_result_mesg = community_ops_get_ops_result_mesg;
    dev->ops_get_notify_mid_mesg = community_ops_get_notify_mid_mesg;
    dev->ops_attach = community_ops_attach;
    dev->ops_detach = community_ops_detach;
}

} // extern "C"
