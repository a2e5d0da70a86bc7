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
/* Paths are built in buffers of this size: at most 255 characters. */
#define VR_PATH_BUF 256

/* Stores m_fileLen bytes of `data` and `merge_cnt` as the template of finger
 * (uid, idx, bio_idx_name); the file appears complete or not at all (written to a
 * temporary file beside it, flushed and renamed over it), mode 0600.
 * 0 written; -1 refused (index name with "/") or not written. */
int SaveToMinutiaeFile(const unsigned char *data, int uid, int idx, const char *bio_idx_name,
                       unsigned int merge_cnt);
/* Creates every missing component of `new_dir` with mode 0755 (less the umask). */
void vuro_internal_create_dir(const char *new_dir);
/* Reads up to m_fileLen bytes into `data` and, when `pt_merge_cnt` is given, the
 * count after them. 0 when the file could be opened (a short file is logged, not
 * refused); -1 otherwise. */
int ReadFromMinutiaeFile(const char *filename, unsigned char *data, unsigned int *pt_merge_cnt);
/* Removes the template files of `uid`: all of them for idx_start 0 and idx_end -1,
 * else those with an index in idx_start..idx_end (only the first one found when
 * idx_start >= 0 and idx_start == idx_end). 0 all mode done or single index found;
 * -1 scan ran to its end; -100 no readable user directory. */
int DeleteMinutiaeFile(int uid, int idx_start, int idx_end);

/* Removes the template file that SaveToMinutiaeFile wrote for this finger. */
void vr_template_remove(int uid, int idx, const char *bio_idx_name);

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
