/*
 * The feature store: one SQLite table, one row per sample. Rows of the same
 * user, biometric type, driver and index form one record (a finger); a read
 * groups them back into feature_info records with their samples in order.
 * Every statement is prepared with bound parameters.
 *
 * The database holds every user's enrolled fingers: it is created 0600 (SQLite's
 * journals take the same mode) and closed again with a warning when found
 * open to others; the state directory it lives in is created 0700 and kept so.
 */
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <glib.h>
#include <sqlite3.h>

#include "biometric_host.h"
#include "biometric_storage.h"
#include "bio_internal.h"

namespace
{

constexpr int kBusyTimeoutMs = 2000;
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kOthersBits = 077;
/* The directory whose every content is private: the database's own directory is
 * made and kept 0700 when it is this one (a database configured elsewhere lives
 * in a directory of its owner's choosing, which is left as it is). */
constexpr char kStateDir[] = "/var/lib/biometric-auth";

const char kCreateSql[] =
    "CREATE TABLE IF NOT EXISTS features ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " uid INTEGER NOT NULL,"
    " biotype INTEGER NOT NULL,"
    " driver TEXT NOT NULL,"
    " idx INTEGER NOT NULL,"
    " idx_name TEXT NOT NULL,"
    " sample_no INTEGER NOT NULL,"
    " data TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS features_owner ON features (uid, driver, idx);";

/* The selection shared by reading and deleting: ?1 uid, ?2 biotype, ?3 driver, ?4..?5 index range.
 */
#define BIO_FEATURE_SELECTION                                                                      \
    " WHERE (?1 < 0 OR uid = ?1) AND (?2 < 0 OR biotype = ?2) AND (?3 IS NULL OR driver = ?3)"     \
    " AND idx >= ?4 AND (?5 < 0 OR idx <= ?5)"

const char kSelectSql[] =
    "SELECT id, uid, biotype, driver, idx, idx_name, sample_no, data"
    " FROM features" BIO_FEATURE_SELECTION " ORDER BY uid, idx, driver, biotype, sample_no, id";
const char kDeleteSql[] = "DELETE FROM features" BIO_FEATURE_SELECTION;
const char kInsertSql[] = "INSERT INTO features (uid, biotype, driver, idx, idx_name, sample_no,"
                          " data) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

enum SelectColumn {
    kColId,
    kColUid,
    kColBiotype,
    kColDriver,
    kColIdx,
    kColIdxName,
    kColNo,
    kColData
};

const char *column_text(sqlite3_stmt *stmt, int col)
{
    const unsigned char *text = sqlite3_column_text(stmt, col);
    return text ? reinterpret_cast<const char *>(text) : "";
}

sqlite3_stmt *prepare_selection(sqlite3 *db, const char *sql, int uid, int biotype,
                                const char *driver, int idx_start, int idx_end)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        bio_print_error("feature database: %s\n", sqlite3_errmsg(db));
        return nullptr;
    }
    sqlite3_bind_int(stmt, 1, uid);
    sqlite3_bind_int(stmt, 2, biotype);
    if (driver)
        sqlite3_bind_text(stmt, 3, driver, -1, SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(stmt, 3);
    sqlite3_bind_int(stmt, 4, idx_start);
    sqlite3_bind_int(stmt, 5, idx_end);
    return stmt;
}

bool same_record(const feature_info *info, sqlite3_stmt *stmt)
{
    return info && info->uid == sqlite3_column_int(stmt, kColUid) &&
           info->biotype == sqlite3_column_int(stmt, kColBiotype) &&
           info->index == sqlite3_column_int(stmt, kColIdx) &&
           g_strcmp0(info->driver, column_text(stmt, kColDriver)) == 0;
}

feature_sample *sample_from_row(sqlite3_stmt *stmt)
{
    feature_sample *sample =
        bio_sto_new_feature_sample(sqlite3_column_int(stmt, kColNo), column_text(stmt, kColData));
    sample->dbid = sqlite3_column_int(stmt, kColId);
    return sample;
}

feature_info *record_from_row(sqlite3_stmt *stmt)
{
    return bio_sto_new_feature_info(
        sqlite3_column_int(stmt, kColUid), sqlite3_column_int(stmt, kColBiotype),
        column_text(stmt, kColDriver), sqlite3_column_int(stmt, kColIdx),
        column_text(stmt, kColIdxName));
}

bool exec_simple(sqlite3 *db, const char *sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK)
        return true;
    bio_print_error("feature database: %s\n", msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return false;
}

bool insert_sample(sqlite3_stmt *stmt, const feature_info *info, feature_sample *sample)
{
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_bind_int(stmt, 1, info->uid);
    sqlite3_bind_int(stmt, 2, info->biotype);
    sqlite3_bind_text(stmt, 3, info->driver ? info->driver : "", -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 4, info->index);
    sqlite3_bind_text(stmt, 5, info->index_name ? info->index_name : "", -1, SQLITE_STATIC);
    sqlite3_bind_int(stmt, 6, sample->no);
    sqlite3_bind_text(stmt, 7, sample->data, -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE)
        return false;
    sample->dbid = (int)sqlite3_last_insert_rowid(sqlite3_db_handle(stmt));
    return true;
}

bool insert_records(sqlite3 *db, sqlite3_stmt *stmt, feature_info *info)
{
    for (; info; info = info->next) {
        for (feature_sample *sample = info->sample; sample; sample = sample->next) {
            if (!sample->data) {
                bio_print_error("feature database: sample %d of index %d has no data\n", sample->no,
                                info->index);
                return false;
            }
            if (!insert_sample(stmt, info, sample)) {
                bio_print_error("feature database: %s\n", sqlite3_errmsg(db));
                return false;
            }
        }
    }
    return true;
}

/* After a rolled back write no sample of the list is stored. */
void forget_row_ids(feature_info *info)
{
    for (; info; info = info->next)
        for (feature_sample *sample = info->sample; sample; sample = sample->next)
            sample->dbid = -1;
}

/* Closes `path` (a directory for 0700, a file for 0600) to others when it is
 * open to them, with a warning. */
void keep_private(const char *path, mode_t private_mode)
{
    struct stat st;
    if (stat(path, &st) != 0 || (st.st_mode & kOthersBits) == 0)
        return;
    if (private_mode == kPrivateDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return;
    if (chmod(path, private_mode) == 0)
        bio_print_warning("%s was open to other users (mode %o); now %o\n", path,
                          static_cast<unsigned>(st.st_mode & 07777),
                          static_cast<unsigned>(private_mode));
    else
        bio_print_warning("%s is open to other users (mode %o) and cannot be closed: %s\n", path,
                          static_cast<unsigned>(st.st_mode & 07777), strerror(errno));
}

/* Makes the state directory where it is missing and the database file before
 * SQLite opens it, both private from their first moment. */
void prepare_private_db(const char *path)
{
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash ? slash : 1);
    if (dir == kStateDir) {
        if (mkdir(dir.c_str(), kPrivateDir) != 0 && errno != EEXIST)
            return; /* SQLite's open reports it */
        keep_private(dir.c_str(), kPrivateDir);
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFile);
    if (fd >= 0)
        close(fd);
    keep_private(path, kPrivateFile);
}

} // namespace

extern "C" {

sqlite3 *bio_sto_open_db(const char *path, char *err, size_t errlen)
{
    sqlite3 *db = nullptr;
    prepare_private_db(path);
    int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        char *msg = nullptr;
        rc = sqlite3_exec(db, kCreateSql, nullptr, nullptr, &msg);
        sqlite3_free(msg);
    }
    if (rc != SQLITE_OK) {
        bio_set_error(err, errlen,
                      dgettext(BIO_TEXT_DOMAIN, "Cannot open the feature database %s: %s"), path,
                      db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

sqlite3 *bio_sto_connect_db(void)
{
    char err[512];
    sqlite3 *db = bio_sto_open_db(bio_host_get_db_path(), err, sizeof(err));
    if (!db)
        bio_print_error("%s\n", err);
    return db;
}

void bio_sto_disconnect_db(sqlite3 *db)
{
    sqlite3_close(db);
}

feature_info *bio_sto_get_feature_info(sqlite3 *db, int uid, int biotype, const char *driver,
                                       int idx_start, int idx_end)
{
    if (!db)
        return nullptr;
    sqlite3_stmt *stmt =
        prepare_selection(db, kSelectSql, uid, biotype, driver, idx_start, idx_end);
    if (!stmt)
        return nullptr;
    feature_info *head = nullptr;
    feature_info *record = nullptr;
    feature_sample *last_sample = nullptr;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!same_record(record, stmt)) {
            feature_info *next = record_from_row(stmt);
            (record ? record->next : head) = next;
            record = next;
            last_sample = nullptr;
        }
        feature_sample *sample = sample_from_row(stmt);
        (last_sample ? last_sample->next : record->sample) = sample;
        last_sample = sample;
    }
    if (rc != SQLITE_DONE)
        bio_print_error("feature database: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return head;
}

int bio_sto_clean_feature_info(sqlite3 *db, int uid, int biotype, const char *driver, int idx_start,
                               int idx_end)
{
    if (!db)
        return -1;
    sqlite3_stmt *stmt =
        prepare_selection(db, kDeleteSql, uid, biotype, driver, idx_start, idx_end);
    if (!stmt)
        return -1;
    int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE)
        bio_print_error("feature database: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return rc == SQLITE_DONE ? 0 : -1;
}

int bio_sto_set_feature_info(sqlite3 *db, feature_info *info)
{
    if (!db)
        return -1;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, kInsertSql, -1, &stmt, nullptr) != SQLITE_OK) {
        bio_print_error("feature database: %s\n", sqlite3_errmsg(db));
        return -1;
    }
    /* All samples of the list or none of them; inside a caller's transaction
     * (a driver replacing a finger) the insert becomes part of it. */
    const bool own = sqlite3_get_autocommit(db) != 0;
    bool ok = exec_simple(db, own ? "BEGIN IMMEDIATE" : "SAVEPOINT bio_set_feature_info") &&
              insert_records(db, stmt, info);
    sqlite3_finalize(stmt);
    if (ok)
        ok = exec_simple(db, own ? "COMMIT" : "RELEASE bio_set_feature_info");
    if (!ok) {
        if (own)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        else
            sqlite3_exec(db, "ROLLBACK TO bio_set_feature_info; RELEASE bio_set_feature_info",
                         nullptr, nullptr, nullptr);
        forget_row_ids(info);
    }
    return ok ? 0 : -1;
}

} // extern "C"
