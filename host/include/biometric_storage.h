/*
 * biohost feature store: one SQLite table of features, one row per sample.
 * The database path comes from the host configuration (see biometric_host.h).
 */
#ifndef BIOMETRIC_STORAGE_H
#define BIOMETRIC_STORAGE_H

#include "biometric_common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sqlite3 sqlite3;

typedef struct feature_sample {
    int dbid; /* row id in the database, -1 before it is stored */
    int no;
    char *data; /* text, host-owned */
    struct feature_sample *next;
} feature_sample;

typedef struct feature_info {
    int uid;
    int biotype;
    char *driver;
    int index;
    char *index_name;
    feature_sample *sample;
    struct feature_info *next;
} feature_info;

/* Opens the configured database (creating its table); null when it cannot be opened. */
BIO_API sqlite3 *bio_sto_connect_db(void);
BIO_API void bio_sto_disconnect_db(sqlite3 *db);
/* Opens the database at `path` (creating its table); null with a message in `err`
 * (size `errlen`) when it cannot be opened. */
BIO_API sqlite3 *bio_sto_open_db(const char *path, char *err, size_t errlen);

/* Records of `uid` / `biotype` / `driver` with index in idx_start..idx_end, ordered by
 * index then sample number; idx_end -1 means no upper bound. uid -1 selects every user,
 * biotype -1 every type, driver null every driver. Null when there is none. */
BIO_API feature_info *bio_sto_get_feature_info(sqlite3 *db, int uid, int biotype,
                                               const char *driver, int idx_start, int idx_end);
/* Deletes the same selection; 0 on success, non-zero on a database failure. */
BIO_API int bio_sto_clean_feature_info(sqlite3 *db, int uid, int biotype, const char *driver,
                                       int idx_start, int idx_end);
/* Stores every sample of every record of the list; 0 on success. */
BIO_API int bio_sto_set_feature_info(sqlite3 *db, feature_info *info);

BIO_API feature_info *bio_sto_new_feature_info(int uid, int biotype, const char *driver,
                                               int index, const char *index_name);
/* `no` -1 and `data` null give an empty sample that the caller fills. */
BIO_API feature_sample *bio_sto_new_feature_sample(int no, const char *data);
BIO_API char *bio_sto_new_str(const char *text);
BIO_API void bio_sto_free_str(char *text);
BIO_API void bio_sto_free_feature_sample_list(feature_sample *sample);
BIO_API void bio_sto_free_feature_info_list(feature_info *info);
BIO_API void print_feature_info(feature_info *info);

#ifdef __cplusplus
}
#endif

#endif
