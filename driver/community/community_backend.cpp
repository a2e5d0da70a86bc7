/*
 * The generic libfprint back end: a complete operation set for the host on
 * libfprint's 0.x calls (the fprint0 layer on libfprint 2). Prints are
 * enrolled with libfprint's staged enrollment and kept in the host's feature
 * database as Base64 text of their AES-128-CFB encryption; verify, identify
 * and search rebuild them into a gallery for libfprint's identification.
 * The internal steps these operations run are in community_internal.cpp.
 *
 * Threads: every libfprint call and callback runs on the host thread of the
 * running operation, inside the waiting loops. community_ops_stop_by_user
 * runs on another host thread; it writes ops_result and ops_done (always
 * through the atomic accessors, ops_result first) and reads the host status
 * only.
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

// Looks the text up in the driver's own message domain by name, so the result does not depend on
// the domain the host process has chosen with textdomain().
#define _(text) dcgettext(VURO_TEXT_DOMAIN, text, LC_MESSAGES)

using namespace community;

namespace
{

// Step of the waiting loop in community_ops_stop_by_user; its waits are rounded up to whole steps.
constexpr int STOP_POLL_MS = 100;

/* The codes one of verify / identify / search gives for each outcome. */
struct community_match_codes {
    // Goes to bio_set_dev_status while the operation runs; the other four are full codes for
    // community_set_abs. The tables below fill the fields by position, so the order here must not
    // change.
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

// Posts one full code as both the result and the notification, so the two cannot disagree.
void community_set_abs(bio_dev *dev, int code)
{
    bio_set_ops_abs_result(dev, code);
    bio_set_notify_abs_mid(dev, code);
}

// The counterpart of community_set_abs for the OPS_COMM_* codes shared by the operations, which go
// through the non-abs setters.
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
        // Any other result gives 0, and the callers then post nothing, so the result and
        // notification already on the device stay.
        return 0;
    }
}

// Called just before the blocking identification or enrollment, so the prompt is out before the
// wait for a finger begins. The notification is set first because community_log_notify is given
// only the device.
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
    // Comes before the status leaves idle: community_ops_stop_by_user writes ops_result and
    // ops_done only while the status shows a running operation.
    community_begin_operation(p);
    bio_set_dev_status(dev, codes.running);
    *list = community_read_features(dev, uid, idx_start, idx_end);
    print_feature_info(*list);
    community_gallery *gallery = community_internal_create_fp_data(dev, *list);
    community_start_sample(dev);
    // A result of 0 or more is a position in the gallery; a negative one is a DOR_* code. The call
    // is made even with a null gallery, which is why the test below checks for one.
    const int result = community_internal_identify(dev, gallery);
    *matched = NULL;
    // The result counts gallery entries, not stored samples, so sample_pos translates it. With
    // sample_pos {0, 2}, result 1 means sample 2 of the list. The range check keeps an unexpected
    // result from reading past the array.
    if (result >= 0 && gallery != NULL && result < gallery->count) {
        feature_sample *sample = NULL;
        *matched = community_record_of_sample(*list, gallery->sample_pos[result], &sample);
    }
    // Only the gallery is released here. The matched record belongs to the list, so the caller
    // must keep the list until it has finished with the record.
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
    // A non-negative result without a record counts as no match: result 3 with a gallery of 3
    // prints finds no record and is reported as codes.no_match.
    const int code = community_failure_code(codes, result >= 0 ? DOR_NO_MATCH : result);
    if (code != 0)
        community_set_abs(dev, code);
}

/* Refusals shared by the operations: disabled device, or not ACTION_START. */
bool community_refused(bio_dev *dev, OpsActions action, int stopped_code)
{
    // Tested before the action, so a disabled device keeps the status DEVS_COMM_DISABLE and gets
    // no result code, whatever was asked. On true the caller must return at once; each picks its
    // own return value.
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
    // The new print is not stored yet at this point, so a user one short of the limit may still
    // enroll, while one who has reached it is refused.
    return feature_num >= COMMUNITY_ENROLL_LIMIT;
}

/* Encrypts and stores the enrolled print; 0, or -1 when it could not. */
int community_store_enrolled(bio_dev *dev, int uid, int idx, const char *bio_idx_name)
{
    community_fpdev *p = community_priv(dev);
    char *data = community_encode_print(p->enrolled_print, p->aes_key);
    // Released and cleared whether or not the encoding worked: the stored form is the text in
    // data, and a stale pointer here would pass the null test in community_ops_enroll.
    fp_print_data_free(p->enrolled_print);
    p->enrolled_print = NULL;
    if (data == NULL)
        return -1;
    feature_info *info =
        bio_sto_new_feature_info(uid, dev->bioinfo.biotype, dev->device_name, idx, bio_idx_name);
    feature_sample *sample = bio_sto_new_feature_sample(-1, NULL);
    sample->no = 1;
    // Hands over the encoded text itself instead of passing it to the constructor above. From here
    // it belongs to info, so it must not be freed separately.
    sample->data = data;
    info->sample = sample;
    print_feature_info(info);
    sqlite3 *db = bio_sto_connect_db();
    // A missing connection is treated like a failed write; both end as -1.
    const int rc = db != NULL ? bio_sto_set_feature_info(db, info) : -1;
    if (db != NULL)
        bio_sto_disconnect_db(db);
    bio_sto_free_feature_info_list(info);
    return rc == 0 ? 0 : -1;
}

// Reached for a negative result other than stop or timeout, and also when enrollment ended without
// a print; in that case the code shown can be 0 or more.
void community_enroll_failed(bio_dev *dev, int result)
{
    bio_set_ops_result(dev, OPS_COMM_FAIL);
    community_notify_extra(dev, _("Unknown error, error code: %d"), result);
    // Logs the text that community_notify_extra has just put into extra_info, so it has to follow
    // that call.
    bio_print_warning("%s\n", community_priv(dev)->extra_info);
}

/* ---- search ---- */

/* A copy of the record holding sample `pos`, with a copy of that sample. */
feature_info *community_copy_found(feature_info *list, int pos)
{
    feature_sample *sample = NULL;
    // pos must be the position of a sample in this list: neither the record nor the sample is
    // checked for null before use.
    feature_info *record = community_record_of_sample(list, pos, &sample);
    feature_info *copy = bio_sto_new_feature_info(record->uid, record->biotype, record->driver,
                                                  record->index, record->index_name);
    // The copy carries just the sample that matched, even if the record has more. It has to be
    // independent of the list, which community_ops_search frees before it returns the copies.
    copy->sample = bio_sto_new_feature_sample(sample->no, sample->data);
    return copy;
}

void community_append(feature_info **list, feature_info *record)
{
    // Walks the links themselves rather than the records, so an empty list needs no special case
    // and the records stay in the order they were found.
    while (*list != NULL)
        list = &(*list)->next;
    *list = record;
}

/* One press found gallery position `at` (offset + r): record it and prompt for the next. */
void community_search_found(bio_dev *dev, feature_info *list, community_gallery *gallery,
                            int offset, int r, feature_info **found, int *count)
{
    // r counts from the start of the slice that was searched, so offset is added before sample_pos
    // gives the sample's position in the list. With offset 2 and r 1, gallery entry 3 is used.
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
    // From here the found list owns the copy.
    community_append(found, copy);
}

/* Identifications from successive offsets until one fails or the gallery
 * ends; the step result that ended it (0 when the gallery ended). */
int community_search_loop(bio_dev *dev, feature_info *list, community_gallery *gallery,
                          feature_info **found)
{
    int offset = 0;
    int count = 0;
    // A null or empty gallery skips the loop, so nobody is asked for a press and 0 is returned;
    // the caller reports that as no match.
    while (gallery != NULL && offset < gallery->count) {
        // A view of the gallery's tail that shares its arrays. It owns nothing and must not go to
        // community_internal_free_fp_data.
        community_gallery rest = {gallery->prints + offset, gallery->sample_pos + offset,
                                  gallery->count - offset};
        const int r = community_internal_identify(dev, &rest);
        // Any failure ends the whole search, including a press that matches nothing. Records found
        // by earlier presses stay in *found.
        if (r < 0 || r >= rest.count)
            return r < 0 ? r : DOR_NO_MATCH;
        community_search_found(dev, list, gallery, offset, r, found, &count);
        // Continues behind the match, so no entry is found twice and the loop must end. With 5
        // prints, r = 1 moves the offset from 0 to 2; r = 2 then means entry 4 and moves it to 5,
        // which ends the search.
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
    // The device is initialised only to count it and is released again at once, also when none was
    // found; community_ops_open does its own initialisation.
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
    // Status, result and notification are reset before the enable test, so a refused open does not
    // leave those of an earlier operation behind.
    bio_set_dev_status(dev, DEVS_COMM_IDLE);
    bio_set_ops_result(dev, OPS_COMM_SUCCESS);
    bio_set_notify_mid(dev, NOTIFY_COMM_IDLE);
    if (!dev->enable) {
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return -1;
    }
    bio_set_dev_status(dev, DEVS_OPEN_DOING);
    community_notify_extra(dev, "%s", _("Initializing device ..."));
    // 0 is the number of devices found, so here it means failure.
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
    // Only the libfprint side is released. The private data and the key text stay until
    // community_ops_free, so the device can be opened again.
    community_internal_device_free(dev);
}

void community_ops_free(bio_dev *dev)
{
    community_fpdev *p = community_priv(dev);
    // Pairs with the clearing of dev_priv below: a second call finds nothing to free.
    if (p == NULL)
        return;
    // Has to come before the frees below, as it is given only dev and may still need the private
    // data.
    community_internal_device_free(dev);
    free(p->aes_key);
    free(p);
    dev->dev_priv = NULL;
}

int community_ops_enroll(bio_dev *dev, OpsActions action, int uid, int idx, char *bio_idx_name)
{
    // The checks are written out here instead of using community_refused, because enrollment tests
    // the limit between them and reports a stop with a common code.
    if (!dev->enable) {
        bio_set_dev_status(dev, DEVS_COMM_DISABLE);
        return -1;
    }
    community_fpdev *p = community_priv(dev);
    if (community_over_enroll_limit(dev, uid)) {
        // The text must be in extra_info before COMMUNITY_ENROLL_EXTRA is posted below, since that
        // notification refers to it.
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
    // Stop and timeout are negative too, so they are picked out before the general test below,
    // which would report them as an unknown error.
    if (result == DOR_STOP_BY_USER || result == DOR_TIMEOUT) {
        community_set_common(dev,
                             result == DOR_STOP_BY_USER ? OPS_COMM_STOP_BY_USER : OPS_COMM_TIMEOUT);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        return -1;
    }
    // A result of 0 or more is not enough; without a print there is nothing to store.
    if (result < 0 || p->enrolled_print == NULL) {
        community_enroll_failed(dev, result);
        bio_set_dev_status(dev, DEVS_COMM_IDLE);
        return -1;
    }
    // Also releases p->enrolled_print, on success and on failure, so the paths after it need no
    // clean-up.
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
    // The index serves as both ends of the range, so only prints stored under that one index are
    // compared.
    const int result = community_match_once(dev, VERIFY_CODES, uid, idx, idx, &list, &matched);
    community_report_match(dev, VERIFY_CODES, result, matched);
    // Frees the matched record as well, so it has to come after the report.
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
    // The uid is read out before the list is freed, because the matched record is part of that
    // list.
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
    // Both the gallery and the list can go now: the found records are copies of their own.
    community_internal_free_fp_data(gallery);
    bio_sto_free_feature_info_list(list);
    // Once anything has been found, the reason the loop ended (no match, timeout or stop) is not
    // reported, and the search counts as a match. Only an empty outcome is translated into a
    // failure code.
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
    // The caller receives the list of copies and has to free it.
    return found;
}

int community_ops_clean(bio_dev *dev, OpsActions action, int uid, int idx_start, int idx_end)
{
    if (community_refused(dev, action, OPS_CLEAN_STOP_BY_USER))
        return 0;
    bio_set_dev_status(dev, DEVS_CLEAN_DOING);
    sqlite3 *db = bio_sto_connect_db();
    // Without a database connection rc is -1, so it is reported as OPS_CLEAN_FAIL just like a
    // failed deletion.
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
    // Posted for an empty list too: a user without stored features is not an error here.
    community_set_abs(dev, OPS_GET_FLIST_SUCCESS);
    return list;
}

int community_ops_stop_by_user(bio_dev *dev, int waiting_ms)
{
    community_fpdev *p = community_priv(dev);
    const int timeout_ms = bio_get_ops_timeout_ms();
    // Kept so that the status can be put back if the operation does not stop in time.
    const int status = bio_get_dev_status(dev);
    bio_print_info(_("Device %s[%d] received interrupt request\n"), dev->device_name,
                   dev->driver_id);
    // The shorter of the caller's wait and the host's operation timeout applies.
    const int limit_ms = waiting_ms < timeout_ms ? waiting_ms : timeout_ms;
    // A multiple of 100 means that nothing is running; the function then writes no flags, skips
    // the wait and returns 0.
    if (status % 100 != 0) {
        // Integer division keeps the hundreds and replaces the rest: a status of 301 becomes 300 +
        // DEVS_COMM_STOP_BY_USER.
        bio_set_dev_status(dev, status / 100 * 100 + DEVS_COMM_STOP_BY_USER);
        /* The operation thread may now see ops_done at its next slice. */
        community_set_result(p, DOR_STOP_BY_USER);
        // Set last, because a waiting loop that sees ops_done would otherwise read a result from
        // before the stop.
        community_set_done(p, true);
    }
    // Waits for the operation thread to set the status back to idle. The limit is checked before
    // each sleep: 250 ms gives three sleeps, 300 ms in all, and a limit of 0 or less gives none.
    for (int waited = 0; bio_get_dev_status(dev) % 100 != 0 && waited < limit_ms;
         waited += STOP_POLL_MS)
        usleep(STOP_POLL_MS * 1000);
    // The status is read afresh, as the operation may have ended during the last sleep.
    if (bio_get_dev_status(dev) % 100 != 0) {
        bio_set_dev_status(dev, status);
        return -1;
    }
    return 0;
}

void community_install_ops(bio_dev *dev)
{
    bio_print_info("%s: the generic libfprint back end runs this device\n", dev->device_name);
    dev->ops_driver_init = community_ops_driver_init;
    dev->ops_free = community_ops_free;
    dev->ops_discover = community_ops_discover;
    dev->ops_open = community_ops_open;
    dev->ops_close = community_ops_close;
    // Stored explicitly, here and for the rename, so that no operation installed on the device
    // earlier stays reachable beside this back end.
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
