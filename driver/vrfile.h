/*
 * Diagnostics: leveled logging to the host log and to the module's own log
 * file, the driver configuration file, the time-out clock and the
 * process-list probes.
 */
#ifndef VRFILE_H
#define VRFILE_H

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "vr2549.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VURO_LOG_FILE "/var/log/vuro_fprint.log"
#define VURO_LOG_FILE_OLD "/var/log/vuro_fprint_0.log"
#define VURO_CONF_FILE "/var/log/vuro-driver.conf"
#define VURO_CONF_FILE_ETC "/etc/biometric-auth/vuro-driver.conf"
#define VURO_LOG_ROTATE_BYTES 3145728L

extern VURO_API int g_Vuro_DEBUG_Level;
extern VURO_API int g_Capture_Print_Image;

VURO_API int vuro_print_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
VURO_API int vuro_print_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
VURO_API int vuro_print_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
VURO_API int vuro_print_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
VURO_API int vuro_print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
VURO_API int vuro_vprint_by_level(int print_level, const char *format, va_list args);
VURO_API FILE *vuro_open_log_file(void);
VURO_API void get_vuro_driver_config(void);
VURO_API void vuro_log_file_check(void);
VURO_API void vuro_copy(const char *srcFilePath, const char *dstFilePath);

/* Time of the last operation time-out, whole seconds; 0 when none is saved. */
VURO_API void set_tm_sv(time_t tmi);
VURO_API time_t get_tm_sv(void);
/* 1: a process whose name holds "suspend" / "xscreensaver" runs; 0 none;
 * -1 the process table cannot be read. They read /proc: no shell, no file. */
VURO_API int isSuspend(void);
VURO_API int isScreenLocked(void);

#ifdef __cplusplus
}
#endif

#endif
