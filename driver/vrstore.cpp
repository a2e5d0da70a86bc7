/*
 * Enrolled fingers: host records and template files changed together.
 *
 * The host hands out its database as an SQLite handle; the module wraps its
 * own changes in a transaction on that handle ("BEGIN IMMEDIATE" takes the
 * write lock at once, so two processes saving or cleaning serialise there, and
 * the host's storage calls inside it become part of it). Runs on the host's
 * operation thread; other processes may use the same database meanwhile.
 */
#include "vrstore.h"

#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "vr2549.h"
#include "vrfile.h"

/* Data of the host record's sample: the template itself lives in the file. */
#define VR_SAMPLE_PLACEHOLDER "vuro2549tpl"

namespace
{

/* Every finger of this module is a fingerprint record of its device name. */
const int kBiotype = BioT_FingerPrint;
const char *const kDriver = VURO_DEVICE_NAME;

bool exec(sqlite3 *db, const char *sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK)
        return true;
    vuro_print_warning("feature database: %s: %s\n", sql, msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return false;
}

bool begin(sqlite3 *db)
{
    return db && exec(db, "BEGIN IMMEDIATE");
}

bool commit(sqlite3 *db)
{
    return exec(db, "COMMIT");
}

void rollback(sqlite3 *db)
{
    if (db && !sqlite3_get_autocommit(db))
        exec(db, "ROLLBACK");
}

void mark_rows(const feature_info *records, vr_store_mark *mark)
{
    mark->rows = 0;
    mark->max_id = 0;
    mark->id_sum = 0;
    for (; records; records = records->next)
        for (const feature_sample *s = records->sample; s; s = s->next) {
            mark->rows++;
            mark->id_sum += s->dbid;
            if (s->dbid > mark->max_id)
                mark->max_id = s->dbid;
        }
}

/* The index still holds what the enrollment saw at its start. A database that
 * could not be read then only agrees with an index that holds nothing now. */
bool unchanged(sqlite3 *db, int uid, int idx, const vr_store_mark *seen)
{
    feature_info *now = bio_sto_get_feature_info(db, uid, kBiotype, kDriver, idx, idx);
    vr_store_mark mark;
    mark_rows(now, &mark);
    bio_sto_free_feature_info_list(now);
    if (seen->rows < 0)
        return mark.rows == 0;
    return mark.rows == seen->rows && mark.max_id == seen->max_id && mark.id_sum == seen->id_sum;
}

/* Replaces the rows of finger (uid, idx) by one record named `name`. */
bool put_record(bio_dev *dev, sqlite3 *db, int uid, int idx, const char *name)
{
    if (bio_sto_clean_feature_info(db, uid, dev->bioinfo.biotype, dev->device_name, idx, idx) != 0)
        return false;
    feature_info *info =
        bio_sto_new_feature_info(uid, dev->bioinfo.biotype, dev->device_name, idx, name);
    if (!info)
        return false;
    info->sample = bio_sto_new_feature_sample(-1, nullptr);
    if (info->sample) {
        info->sample->no = 1;
        info->sample->data = bio_sto_new_str(VR_SAMPLE_PLACEHOLDER);
    }
    print_feature_info(info);
    bool ok = info->sample && info->sample->data && bio_sto_set_feature_info(db, info) == 0;
    bio_sto_free_feature_info_list(info);
    return ok;
}

void record_path(const feature_info *record, char path[VR_PATH_BUF])
{
    vr_path(path, VR_FILE_FORMAT, record->uid, m_fileName, record->uid, record->index,
            record->index_name ? record->index_name : "");
}

/* Removes every template file of each record's finger; a record whose files
 * are all gone gets its `gone` flag. false when some file stayed. */
bool remove_files(const feature_info *records, char *gone)
{
    bool all = true;
    int i = 0;
    for (const feature_info *r = records; r; r = r->next, i++) {
        gone[i] = vr_template_remove_index(r->uid, r->index, nullptr) == 0;
        all = all && gone[i];
        vr_template_private_dirs(r->uid);
    }
    return all;
}

int count(const feature_info *records)
{
    int n = 0;
    for (; records; records = records->next)
        n++;
    return n;
}

/* Deletes the records whose files are gone, one finger at a time; a finger of
 * a negative index cannot be named alone through the host store and keeps its
 * record (with no file it never matches). */
void delete_gone(bio_dev *dev, sqlite3 *db, const feature_info *records, const char *gone)
{
    int i = 0;
    for (const feature_info *r = records; r; r = r->next, i++)
        if (gone[i] && r->index >= 0)
            bio_sto_clean_feature_info(db, r->uid, dev->bioinfo.biotype, dev->device_name, r->index,
                                       r->index);
}

} // namespace

extern "C" {

void vr_store_mark_of(int uid, int idx, vr_store_mark *mark)
{
    sqlite3 *db = bio_sto_connect_db();
    if (!db) {
        mark->rows = -1;
        mark->max_id = 0;
        mark->id_sum = 0;
        return;
    }
    feature_info *records = bio_sto_get_feature_info(db, uid, kBiotype, kDriver, idx, idx);
    mark_rows(records, mark);
    bio_sto_free_feature_info_list(records);
    bio_sto_disconnect_db(db);
}

int vr_store_save_finger(bio_dev *dev, int uid, int idx, const char *bio_idx_name,
                         const unsigned char *data, const vr_store_mark *mark)
{
    static const char *const fn = "vr_store_save_finger";
    /* The host store cannot name a negative index alone: such a finger could
     * never be replaced or deleted by itself. */
    if (idx < 0) {
        vuro_print_warning("%s index %d cannot be stored\n", fn, idx);
        return -1;
    }
    vr_staged st;
    if (vr_template_stage(&st, data, uid, idx, bio_idx_name) != 0)
        return -1;
    sqlite3 *db = bio_sto_connect_db();
    bool ok = begin(db);
    if (ok && !unchanged(db, uid, idx, mark)) {
        vuro_print_warning("%s finger %d of user %d changed during the enrollment\n", fn, idx, uid);
        ok = false;
    }
    ok = ok && vr_template_install(&st) == 0 && put_record(dev, db, uid, idx, bio_idx_name) &&
         commit(db);
    if (!ok) {
        rollback(db);
        vr_template_undo(&st);
        bio_sto_disconnect_db(db);
        vuro_print_warning("%s finger %d of user %d not stored; what was enrolled stays\n", fn, idx,
                           uid);
        return -1;
    }
    bio_sto_disconnect_db(db);
    vr_template_settle(&st);
    /* Committed: the new record names the new file; files of the index under
     * other names no longer match (no record names them) and go now. */
    vr_template_remove_index(uid, idx, bio_idx_name);
    return 0;
}

int vr_store_clean(bio_dev *dev, int uid, int idx_start, int idx_end)
{
    sqlite3 *db = bio_sto_connect_db();
    if (!begin(db)) {
        bio_sto_disconnect_db(db);
        return -1;
    }
    /* The selection the delete below makes, read inside the same transaction:
     * exactly these records go. */
    feature_info *records = bio_sto_get_feature_info(db, uid, dev->bioinfo.biotype,
                                                     dev->device_name, idx_start, idx_end);
    int result = 0;
    if (bio_sto_clean_feature_info(db, uid, dev->bioinfo.biotype, dev->device_name, idx_start,
                                   idx_end) != 0) {
        result = -1;
    } else {
        std::vector<char> gone(static_cast<size_t>(count(records)));
        if (!remove_files(records, gone.data())) {
            /* Some file stayed: its finger stays enrolled. Only the fingers
             * whose files are all gone lose their records. */
            rollback(db);
            result = begin(db) ? -2 : -1;
            if (result == -2)
                delete_gone(dev, db, records, gone.data());
        }
    }
    if (result == -1 || !commit(db)) {
        rollback(db);
        if (result == 0)
            result = -1;
    }
    bio_sto_free_feature_info_list(records);
    bio_sto_disconnect_db(db);
    return result;
}

feature_info *vr_store_fingers(int uid, int idx_start, int idx_end)
{
    sqlite3 *db = bio_sto_connect_db();
    if (!db) {
        vuro_print_warning("%s the feature database cannot be read: no finger of user %d matches\n",
                           "vr_store_fingers", uid);
        return nullptr;
    }
    feature_info *records =
        bio_sto_get_feature_info(db, uid, kBiotype, kDriver, idx_start, idx_end);
    bio_sto_disconnect_db(db);
    return records;
}

int vr_store_names_file(const feature_info *records, const char *path)
{
    char expected[VR_PATH_BUF];
    for (; records; records = records->next) {
        record_path(records, expected);
        if (strcmp(expected, path) == 0)
            return 1;
    }
    return 0;
}

} // extern "C"
