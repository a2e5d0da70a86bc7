/*
 * Template store: one file per enrolled finger below
 * /var/lib/biometric-auth/<uid>/<m_fileName>/, holding the opaque template
 * (m_fileLen bytes) followed by its 32-bit renewal count in native byte order.
 * Every call runs on the host's operation thread and opens, uses and closes its
 * files within the call.
 */
#ifndef VRTEMPLATE_H
#define VRTEMPLATE_H

#include "vr2549.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VR_TEMPLATE_ROOT "/var/lib/biometric-auth/"
#define VR_TEMPLATE_PREFIX "FingerPrintMinutiae_"
/* A user's template directory (uid, m_fileName) and a finger's template file
 * (uid, m_fileName, uid, idx, index name). */
#define VR_DIR_FORMAT VR_TEMPLATE_ROOT "%d/%s/"
#define VR_FILE_FORMAT VR_DIR_FORMAT VR_TEMPLATE_PREFIX "%d_%d_%s.Data"
/* Paths are built in buffers of this size: at most 255 characters. */
#define VR_PATH_BUF 256

/* Stores m_fileLen bytes of `data` and `merge_cnt` as the template of finger
 * (uid, idx, bio_idx_name); the file appears complete or not at all (written to a
 * temporary file beside it, flushed and renamed over it), mode 0600.
 * 0 written; -1 refused (an index name vr_index_name_ok refuses) or not written. */
int SaveToMinutiaeFile(const unsigned char *data, int uid, int idx, const char *bio_idx_name,
                       unsigned int merge_cnt);
/* Creates every missing component of `new_dir`: 0700 from the state directory
 * down, 0755 above it (less the umask). */
void vuro_internal_create_dir(const char *new_dir);
/* Reads m_fileLen bytes into `data` and, when `pt_merge_cnt` is given, the count
 * after them (a file without one keeps *pt_merge_cnt). 0 a whole template was
 * read; -1 the file cannot be opened, or is shorter than a template (then
 * `data` is cleared and a warning names the file). */
int ReadFromMinutiaeFile(const char *filename, unsigned char *data, unsigned int *pt_merge_cnt);
/* Removes the template files of `uid`: all of them for idx_start 0 and idx_end -1,
 * else those with an index in idx_start..idx_end (only the first one found when
 * idx_start >= 0 and idx_start == idx_end). 0 all mode done or single index found;
 * -1 scan ran to its end; -100 no readable user directory. */
int DeleteMinutiaeFile(int uid, int idx_start, int idx_end);

/* An index name that names a template file exactly: not empty, no "/", no
 * control characters, and the whole path within 255 characters. */
int vr_index_name_ok(int uid, int idx, const char *bio_idx_name);

/* A new template on its way to its place, as one change with the host record:
 * staged (written whole to a hidden temporary file), installed (renamed into
 * its place; a file of the same name is kept aside as a hidden backup), then
 * settled (the backup dropped) or undone (the backup put back). */
typedef struct vr_staged {
    char path[VR_PATH_BUF];
    char tmp[VR_PATH_BUF];
    char backup[VR_PATH_BUF];
    int installed;
} vr_staged;
int vr_template_stage(vr_staged *st, const unsigned char *data, int uid, int idx,
                      const char *bio_idx_name);
int vr_template_install(vr_staged *st);
void vr_template_undo(vr_staged *st);
void vr_template_settle(vr_staged *st);

/* Removes every template file of finger (uid, idx) whatever its name, but the
 * one named `keep_name` (none: all). 0 none is left; -1 one could not be removed. */
int vr_template_remove_index(int uid, int idx, const char *keep_name);
/* Closes the state directory and the user's directories to other users (0700),
 * with a warning for each that was open. */
void vr_template_private_dirs(int uid);

/* Formats a path into `out` (VR_PATH_BUF bytes); a longer path is cut to its
 * first 255 characters. */
void vr_path(char *out, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Replaces the contents of the existing template file `path` with `data` and `count`
 * (temporary file, flush, rename); nothing happens when `path` is gone.
 * 0 replaced, -1 not (the caller reports nothing). */
int vr_template_replace(const char *path, const unsigned char *data, unsigned int count);

#ifdef __cplusplus
}
#endif

#endif
