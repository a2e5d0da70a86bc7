/*
 * Template files: save at the end of an enrollment, directory creation, read for
 * matching, delete when the host cleans enrolled fingers. A template file is
 * recognised by its name alone: a regular file (symbolic links do not count)
 * named "FingerPrintMinutiae_<uid>_<idx>_<name>.Data" in the user's directory.
 *
 * Files are never written in place: the new contents go to a temporary file in
 * the same directory (a dot-file, so no scan ever takes it for a template),
 * which is flushed to disk and renamed over the target. A crash or a full disk
 * leaves the old file or the new one, never a truncated template.
 *
 * Everything below the state directory is root's alone: directories 0700,
 * files 0600, created so and tightened (with a warning) when found looser.
 */
#include "vrtemplate.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vrfile.h"

#define VR_TEMP_NAME ".vrtemplate.XXXXXX"
#define VR_BACKUP_NAME ".vrbackup.XXXXXX"
#define VR_PUBLIC_DIR_MODE 0755 /* components above the state directory */
#define VR_PRIVATE_DIR_MODE 0700
#define VR_FILE_MODE 0600
#define VR_LOOSE_BITS 077

void vr_path(char *out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(out, VR_PATH_BUF, format, args);
    va_end(args);
}

int vr_index_name_ok(int uid, int idx, const char *bio_idx_name)
{
    if (!bio_idx_name || bio_idx_name[0] == '\0' || strchr(bio_idx_name, '/'))
        return 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(bio_idx_name); *c; c++)
        if (*c < 0x20 || *c == 0x7f)
            return 0;
    int n = snprintf(NULL, 0, VR_FILE_FORMAT, uid, m_fileName, uid, idx, bio_idx_name);
    return n > 0 && n < VR_PATH_BUF;
}

/* A directory of the state tree: root's alone. One that a looser mode let
 * others into (made by hand, or by an older version) is closed again. */
static void keep_private(const char *dir)
{
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & VR_LOOSE_BITS) == 0)
        return;
    if (chmod(dir, VR_PRIVATE_DIR_MODE) == 0)
        vuro_print_warning("%s was open to other users (mode %o); now %o\n", dir,
                           static_cast<unsigned>(st.st_mode & 07777), VR_PRIVATE_DIR_MODE);
    else
        vuro_print_warning("%s is open to other users (mode %o) and cannot be closed\n", dir,
                           static_cast<unsigned>(st.st_mode & 07777));
}

void vr_template_private_dirs(int uid)
{
    char dir[VR_PATH_BUF];
    keep_private(VR_TEMPLATE_ROOT);
    vr_path(dir, VR_TEMPLATE_ROOT "%d/", uid);
    keep_private(dir);
    vr_path(dir, VR_DIR_FORMAT, uid, m_fileName);
    keep_private(dir);
}

static int write_all(int fd, const void *buf, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

/* Writes the template and its count to a new temporary file beside `path`;
 * its name goes to `tmp`. 0 when every byte reached the disk. */
static int write_temp_beside(const char *path, const unsigned char *data, unsigned int count,
                             char tmp[VR_PATH_BUF])
{
    const char *slash = strrchr(path, '/');
    int dir_len = slash ? static_cast<int>(slash - path) + 1 : 0;
    int n = snprintf(tmp, VR_PATH_BUF, "%.*s" VR_TEMP_NAME, dir_len, path);
    if (n < 0 || n >= VR_PATH_BUF)
        return -1;
    int fd = mkstemp(tmp);
    if (fd < 0)
        return -1;
    int ok = fchmod(fd, VR_FILE_MODE) == 0 &&
             write_all(fd, data, static_cast<size_t>(m_fileLen)) == 0 &&
             write_all(fd, &count, sizeof count) == 0 && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = 0;
    if (!ok) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

/* Puts `tmp` in the place of the existing `path` and only then: the exchange is
 * atomic, so a file removed meanwhile is not created again. */
static int exchange_existing(const char *tmp, const char *path)
{
    if (renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
        unlink(tmp); /* now holds the old contents */
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
    /* A file system without exchange: test, then rename. */
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return rename(tmp, path);
}

static int write_template(const char *path, const unsigned char *data, unsigned int count,
                          int only_existing)
{
    char tmp[VR_PATH_BUF];
    if (write_temp_beside(path, data, count, tmp) != 0)
        return -1;
    int r = only_existing ? exchange_existing(tmp, path) : rename(tmp, path);
    if (r != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

/* Creates the user's template directory where it is missing, and closes the
 * state tree to other users. */
static void prepare_user_dir(int uid)
{
    char dir[VR_PATH_BUF];
    vr_path(dir, VR_DIR_FORMAT, uid, m_fileName);
    if (access(dir, F_OK) != 0) {
        vuro_print_warning("%s access Not F_OK\n", "SaveToMinutiaeFile");
        vuro_internal_create_dir(dir);
    }
    vr_template_private_dirs(uid);
}

static int stage(vr_staged *st, const unsigned char *data, unsigned int count, int uid, int idx,
                 const char *bio_idx_name)
{
    static const char *const fn = "SaveToMinutiaeFile";
    memset(st, 0, sizeof *st);
    prepare_user_dir(uid);
    vr_path(st->path, VR_FILE_FORMAT, uid, m_fileName, uid, idx, bio_idx_name ? bio_idx_name : "");
    /* An index name never leads out of the user's directory, and always names
     * the file exactly (no cut path that the name would not find again). */
    if (!vr_index_name_ok(uid, idx, bio_idx_name) ||
        write_temp_beside(st->path, data, count, st->tmp) != 0) {
        vuro_print_warning("%s fopen filename=%s Error\n", fn, st->path);
        st->tmp[0] = '\0';
        return -1;
    }
    return 0;
}

int vr_template_stage(vr_staged *st, const unsigned char *data, int uid, int idx,
                      const char *bio_idx_name)
{
    return stage(st, data, 0, uid, idx, bio_idx_name);
}

/* Keeps the file now at `path` under a second, hidden name beside it (a hard
 * link), so that it can be put back after `path` is replaced. 0 kept or
 * nothing there; -1 it could not be kept. */
static int keep_backup(const char *path, char backup[VR_PATH_BUF])
{
    backup[0] = '\0';
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    const char *slash = strrchr(path, '/');
    int dir_len = slash ? static_cast<int>(slash - path) + 1 : 0;
    snprintf(backup, VR_PATH_BUF, "%.*s" VR_BACKUP_NAME, dir_len, path);
    int fd = mkstemp(backup); /* reserves a fresh name in the root-only directory */
    if (fd >= 0) {
        close(fd);
        unlink(backup);
        if (link(path, backup) == 0)
            return 0;
    }
    backup[0] = '\0';
    return -1;
}

int vr_template_install(vr_staged *st)
{
    if (st->tmp[0] == '\0' || keep_backup(st->path, st->backup) != 0)
        return -1;
    if (rename(st->tmp, st->path) != 0) {
        if (st->backup[0] != '\0' && rename(st->backup, st->path) == 0)
            st->backup[0] = '\0';
        return -1;
    }
    st->tmp[0] = '\0';
    st->installed = 1;
    return 0;
}

void vr_template_undo(vr_staged *st)
{
    if (st->installed) {
        if (st->backup[0] != '\0')
            rename(st->backup, st->path);
        else
            unlink(st->path);
    }
    if (st->tmp[0] != '\0')
        unlink(st->tmp);
    memset(st, 0, sizeof *st);
}

void vr_template_settle(vr_staged *st)
{
    if (st->backup[0] != '\0')
        unlink(st->backup);
    memset(st, 0, sizeof *st);
}

int SaveToMinutiaeFile(const unsigned char *data, int uid, int idx, const char *bio_idx_name,
                       unsigned int merge_cnt)
{
    vr_staged st;
    if (stage(&st, data, merge_cnt, uid, idx, bio_idx_name) != 0)
        return -1;
    if (vr_template_install(&st) != 0) {
        vuro_print_warning("%s fopen filename=%s Error\n", "SaveToMinutiaeFile", st.path);
        vr_template_undo(&st);
        return -1;
    }
    vr_template_settle(&st);
    return 0;
}

int vr_template_replace(const char *path, const unsigned char *data, unsigned int count)
{
    if (access(path, F_OK) != 0)
        return -1;
    return write_template(path, data, count, 1);
}

void vuro_internal_create_dir(const char *new_dir)
{
    char buf[VR_PATH_BUF];
    vr_path(buf, "%s", new_dir);
    size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] != '/' && len + 1 < sizeof buf) {
        buf[len++] = '/';
        buf[len] = '\0';
    }
    if (len <= 1)
        return;
    for (size_t i = 1; i < len; i++) {
        if (buf[i] != '/')
            continue;
        buf[i] = '\0';
        /* The state directory and everything below it is made root-only from
         * the start: no moment with a looser mode. */
        mode_t mode = strncmp(buf, VR_TEMPLATE_ROOT, strlen(VR_TEMPLATE_ROOT) - 1) == 0
                          ? VR_PRIVATE_DIR_MODE
                          : VR_PUBLIC_DIR_MODE;
        if (access(buf, F_OK) != 0 && mkdir(buf, mode) != 0) {
            vuro_print_error(dcgettext(VURO_TEXT_DOMAIN,
                                       "Create Biometric Datebase Directory (%s) Error\n",
                                       LC_MESSAGES),
                             buf);
            return;
        }
        buf[i] = '/';
    }
}

int ReadFromMinutiaeFile(const char *filename, unsigned char *data, unsigned int *pt_merge_cnt)
{
    static const char *const fn = "ReadFromMinutiaeFile";
    FILE *fp = fopen(filename, "rb");
    if (!fp) {
        vuro_print_warning("%s fopen error \n", fn);
        return -1;
    }
    size_t got = fread(data, 1, static_cast<size_t>(m_fileLen), fp);
    if (got < static_cast<size_t>(m_fileLen)) {
        /* A damaged or emptied file: nothing of it, and nothing of the template
         * read into this buffer before, may ever be scored. */
        fclose(fp);
        memset(data, 0, static_cast<size_t>(m_fileLen));
        vuro_print_warning("%s fread data error %d: %s is not a whole template, skipped\n", fn,
                           static_cast<int>(got), filename);
        return -1;
    }
    if (pt_merge_cnt) {
        size_t counts = fread(pt_merge_cnt, sizeof *pt_merge_cnt, 1, fp);
        if (counts != 1)
            vuro_print_warning("%s fread cnt error %d\n", fn, static_cast<int>(counts));
    }
    fclose(fp);
    return 0;
}

/* Index taken from a template file name; 0 when the name holds none. */
static int index_of(const char *name, int *idx)
{
    int file_uid;
    return sscanf(name, VR_TEMPLATE_PREFIX "%d_%d", &file_uid, idx) == 2;
}

/* A regular file of the user whose name starts with `prefix`; "stat error" on
 * standard error when the entry cannot be examined. */
static int is_user_template(const char *dir, const char *name, const char *prefix)
{
    char path[VR_PATH_BUF];
    struct stat st;
    vr_path(path, "%s%s", dir, name);
    if (lstat(path, &st) != 0) {
        perror("stat error");
        return 0;
    }
    return S_ISREG(st.st_mode) && strncmp(name, prefix, strlen(prefix)) == 0;
}

static void remove_entry(const char *dir, const char *name)
{
    char path[VR_PATH_BUF];
    vr_path(path, "%s%s", dir, name);
    remove(path);
}

int vr_template_remove_index(int uid, int idx, const char *keep_name)
{
    char dir[VR_PATH_BUF];
    char prefix[VR_PATH_BUF];
    char keep[VR_PATH_BUF] = "";
    vr_path(dir, VR_DIR_FORMAT, uid, m_fileName);
    vr_path(prefix, VR_TEMPLATE_PREFIX "%d_%d_", uid, idx);
    if (keep_name)
        vr_path(keep, VR_TEMPLATE_PREFIX "%d_%d_%s.Data", uid, idx, keep_name);
    DIR *d = opendir(dir);
    if (!d)
        return errno == ENOENT ? 0 : -1;
    int failed = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || strcmp(e->d_name, keep) == 0 ||
            !is_user_template(dir, e->d_name, prefix))
            continue;
        char path[VR_PATH_BUF];
        vr_path(path, "%s%s", dir, e->d_name);
        if (unlink(path) != 0 && errno != ENOENT) {
            vuro_print_warning("%s cannot remove %s: %s\n", "vr_template_remove_index", path,
                               strerror(errno));
            failed = 1;
        }
    }
    closedir(d);
    return failed ? -1 : 0;
}

int DeleteMinutiaeFile(int uid, int idx_start, int idx_end)
{
    static const char *const fn = "DeleteMinutiaeFile";
    char dir[VR_PATH_BUF];
    char prefix[VR_PATH_BUF];

    vuro_print_debug("%s start  %d  %d  %d\n", fn, uid, idx_start, idx_end);
    vr_path(dir, VR_DIR_FORMAT, uid, m_fileName);
    vr_path(prefix, VR_TEMPLATE_PREFIX "%d_", uid);
    if (access(dir, F_OK) != 0) {
        vuro_print_warning("%s exit 1\n", fn);
        return -100;
    }
    DIR *d = opendir(dir);
    if (!d) {
        vuro_print_warning("%s error opendir %s , exit 2\n", fn, dir);
        return -100;
    }
    const int all = idx_start == 0 && idx_end == -1;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || !is_user_template(dir, e->d_name, prefix))
            continue;
        if (all) {
            vuro_print_debug("remove file .\n");
            remove_entry(dir, e->d_name);
            continue;
        }
        int idx;
        if (!index_of(e->d_name, &idx) || idx < idx_start || idx > idx_end)
            continue;
        remove_entry(dir, e->d_name);
        vuro_print_debug("remove file ..\n");
        if (idx_start >= 0 && idx_start == idx_end) {
            closedir(d);
            vuro_print_debug("%s exit A ok \n", fn);
            return 0;
        }
    }
    closedir(d);
    if (all) {
        vuro_print_debug("%s exit B ok \n", fn);
        return 0;
    }
    vuro_print_debug("%s exit final \n", fn);
    return -1;
}
