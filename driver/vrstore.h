/*
 * Enrolled fingers as the host's feature database and the template files hold
 * them together: a finger is enrolled exactly while its host record exists,
 * and then its one template file is the file named after the record's user,
 * index and index name. Every change to a record and to its file happens in one
 * database transaction (the host's storage calls run inside it), ordered so
 * that a failure at any point leaves the old finger whole; matching scores only
 * files that a record names.
 */
#ifndef VRSTORE_H
#define VRSTORE_H

#include "biometric_common.h"
#include "biometric_storage.h"
#include "vrtemplate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The rows of one finger as an enrollment saw them at its start. Row ids are
 * never reused, so any change made meanwhile (another enrollment of the same
 * index, a clean) changes the mark. rows -1: the database could not be read. */
typedef struct vr_store_mark {
    int rows;
    int max_id;
    long long id_sum;
} vr_store_mark;

void vr_store_mark_of(int uid, int idx, vr_store_mark *mark);

/* Stores `data` as the template of finger (uid, idx, bio_idx_name) and its host
 * record, replacing whatever that index held: the new file is written aside,
 * the rows of the index are replaced by one record (the new name) in a
 * transaction that first checks the index still holds what `mark` saw, the file
 * takes its place before the commit, and only after the commit are the other
 * files of the index removed. 0 stored; -1 nothing changed. */
int vr_store_save_finger(bio_dev *dev, int uid, int idx, const char *bio_idx_name,
                         const unsigned char *data, const vr_store_mark *mark);

/* Deletes the records the host store selects for (uid, idx_start, idx_end)
 * (negative uid: every user; negative idx_end: to the last index) and every
 * template file of each deleted finger, whatever its name. A finger whose file
 * cannot be removed keeps its record. 0 all deleted; -1 the database refused;
 * -2 some file could not be removed (the others are deleted). */
int vr_store_clean(bio_dev *dev, int uid, int idx_start, int idx_end);

/* The records of the user's fingers in idx_start..idx_end (0, -1: all), read
 * from the host database; none when there are none or it cannot be read. */
feature_info *vr_store_fingers(int uid, int idx_start, int idx_end);
/* 1 when one of `records` names the template file `path`. */
int vr_store_names_file(const feature_info *records, const char *path);

#ifdef __cplusplus
}
#endif

#endif
