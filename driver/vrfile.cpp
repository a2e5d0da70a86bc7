/*
 * Diagnostics of the module.
 *
 * Every message goes twice: to the host log through bio_vprint_by_level and,
 * filtered by level, to the module's own log file with a time stamp and a
 * level tag. The driver configuration file (read once per process) sets the
 * debug level, which can silence both. Also here: log rotation for the open
 * operation, the clock of the last operation time-out and the process-list
 * probes of verify and identify.
 */
#include "vrfile.h"

#include <dirent.h>
#include <limits.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define VURO_STAMP_FORMAT "%Y-%m-%d %H:%M:%S "
#define VURO_STAMP_LEN 26
#define VURO_DEFAULT_FILE_LEVEL 5 /* notice, when BIO_PRINT_LEVEL is unset */
#define VURO_NO_CONFIG_LEVEL 4    /* warning, when no configuration file opens */
#define VURO_MAX_LEVEL 7          /* a configured level above this counts as not set */
#define VURO_COPY_CHUNK 1024
#define VURO_PROC_DIR "/proc"
/* A process name as the process table keeps it: 15 characters and a newline. */
#define VURO_COMM_LEN 32

int g_Vuro_DEBUG_Level = -1;
int g_Capture_Print_Image = -1;

/* Time of the last operation time-out; 0 when none is saved. Only the
 * operation thread of verify and identify reads and writes it. */
static time_t g_tm = 0;

/* ---------------------------------------------------------------- logging */

static const char *vuro_tag_format(int print_level)
{
    switch (print_level) {
    case BIO_PRINT_LEVEL_ERROR:
        return "%s [ERROR] ";
    case BIO_PRINT_LEVEL_WARNING:
        return "%s [ WARN] ";
    case BIO_PRINT_LEVEL_NOTICE:
        return "%s [ NOTE] ";
    case BIO_PRINT_LEVEL_INFO:
        return "%s [ INFO] ";
    case BIO_PRINT_LEVEL_DEBUG:
        return "%s [DEBUG] ";
    default:
        return "%s [UKNOW] ";
    }
}

/* Highest level that reaches the log file: BIO_PRINT_LEVEL (5 when unset, a
 * word counts as 0), raised to a configured level of 0..7. */
static int vuro_file_level(void)
{
    const char *env = getenv("BIO_PRINT_LEVEL");
    int level = env != NULL ? (int)strtol(env, NULL, 10) : VURO_DEFAULT_FILE_LEVEL;
    if (g_Vuro_DEBUG_Level >= 0 && g_Vuro_DEBUG_Level <= VURO_MAX_LEVEL &&
        g_Vuro_DEBUG_Level > level)
        level = g_Vuro_DEBUG_Level;
    return level;
}

FILE *vuro_open_log_file(void)
{
    return fopen(VURO_LOG_FILE, "a+");
}

int vuro_vprint_by_level(int print_level, const char *format, va_list args)
{
    if (print_level > vuro_file_level())
        return 0;

    time_t now = time(NULL);
    FILE *fp = vuro_open_log_file();
    if (fp == NULL)
        return 0;

    char stamp[VURO_STAMP_LEN] = {0};
    struct tm local;
    if (localtime_r(&now, &local) != NULL)
        strftime(stamp, sizeof(stamp), VURO_STAMP_FORMAT, &local);
    fprintf(fp, vuro_tag_format(print_level), stamp);
    int written = vfprintf(fp, format, args);
    fflush(fp);
    fclose(fp);
    return written;
}

/* Host line first, then the file line from a fresh copy of the arguments. */
static int vuro_print_at(int print_level, const char *format, va_list args)
{
    if (g_Vuro_DEBUG_Level < 0)
        return 0;
    va_list again;
    va_copy(again, args);
    int result = bio_vprint_by_level(print_level, stdout, format, args);
    vuro_vprint_by_level(print_level, format, again);
    va_end(again);
    return result;
}

#define VURO_DEFINE_PRINT(name, level)                                                             \
    int name(const char *format, ...)                                                              \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        int result = vuro_print_at(level, format, args);                                           \
        va_end(args);                                                                              \
        return result;                                                                             \
    }

VURO_DEFINE_PRINT(vuro_print_debug, BIO_PRINT_LEVEL_DEBUG)
VURO_DEFINE_PRINT(vuro_print_info, BIO_PRINT_LEVEL_INFO)
VURO_DEFINE_PRINT(vuro_print_notice, BIO_PRINT_LEVEL_NOTICE)
VURO_DEFINE_PRINT(vuro_print_warning, BIO_PRINT_LEVEL_WARNING)
VURO_DEFINE_PRINT(vuro_print_error, BIO_PRINT_LEVEL_ERROR)

/* ---------------------------------------------------------- configuration */

/* Up to two integers: the debug level, then the capture-image flag. A first
 * value that is missing or not a number silences all logging. */
static void vuro_read_driver_config(void)
{
    FILE *fp = fopen(VURO_CONF_FILE, "r");
    if (fp == NULL)
        fp = fopen(VURO_CONF_FILE_ETC, "r");
    if (fp == NULL) {
        g_Vuro_DEBUG_Level = VURO_NO_CONFIG_LEVEL;
        g_Capture_Print_Image = -1;
        return;
    }
    int value = 0;
    if (fscanf(fp, "%d", &value) != 1) {
        g_Vuro_DEBUG_Level = -1;
    } else {
        g_Vuro_DEBUG_Level = value;
        g_Capture_Print_Image = fscanf(fp, "%d", &value) == 1 ? value : -1;
    }
    fclose(fp);
}

void get_vuro_driver_config(void)
{
    /* The first call is made by ops_configure before any module thread
     * exists; later calls come from the operation entry points and the stop
     * routine on several host threads at once. A thread arriving while the
     * first read is still running waits for it, so nobody sees a half-read
     * level. */
    static std::once_flag s_init;
    std::call_once(s_init, vuro_read_driver_config);
}

/* --------------------------------------------------------------- rotation */

void vuro_copy(const char *srcFilePath, const char *dstFilePath)
{
    FILE *src = fopen(srcFilePath, "r+");
    if (src == NULL) {
        perror("fopen srcFilePath error!");
        return;
    }
    FILE *dst = fopen(dstFilePath, "w+");
    if (dst == NULL) {
        perror("fopen dstFilePath error!");
        fclose(src);
        return;
    }
    char chunk[VURO_COPY_CHUNK];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), src)) > 0)
        fwrite(chunk, 1, got, dst);
    fclose(dst);
    fclose(src);
}

void vuro_log_file_check(void)
{
    struct stat st;
    if (stat(VURO_LOG_FILE, &st) != 0)
        return;
    if (st.st_size > VURO_LOG_ROTATE_BYTES) {
        vuro_copy(VURO_LOG_FILE, VURO_LOG_FILE_OLD);
        remove(VURO_LOG_FILE);
    }
}

/* ------------------------------------------------------------------ clock */

void set_tm_sv(time_t tmi)
{
    g_tm = tmi;
}

time_t get_tm_sv(void)
{
    return g_tm;
}

/* ----------------------------------------------------------------- probes */

/* Process name of the numeric /proc entry `pid` into `name`; 0 when it has none
 * (the process ended meanwhile, or the entry is not a process). */
static int vuro_process_name(const char *pid, char name[VURO_COMM_LEN])
{
    char path[sizeof VURO_PROC_DIR + NAME_MAX + sizeof "/comm"];
    if (pid[0] < '0' || pid[0] > '9')
        return 0;
    snprintf(path, sizeof path, VURO_PROC_DIR "/%s/comm", pid);
    FILE *fp = fopen(path, "r");
    if (fp == NULL)
        return 0;
    int got = fgets(name, VURO_COMM_LEN, fp) != NULL;
    fclose(fp);
    return got;
}

/* Looks for a process whose name contains `needle`, straight from the process
 * table: no shell, no file written. 1 found, 0 none, -1 no process table. */
static int vuro_probe_processes(const char *needle)
{
    DIR *proc = opendir(VURO_PROC_DIR);
    if (proc == NULL) {
        vuro_print_debug("cannot read the process table " VURO_PROC_DIR "\n");
        return -1;
    }
    int found = 0;
    struct dirent *e;
    while (!found && (e = readdir(proc)) != NULL) {
        char name[VURO_COMM_LEN];
        found = vuro_process_name(e->d_name, name) && strstr(name, needle) != NULL;
    }
    closedir(proc);
    if (found)
        vuro_print_debug("%s\n", needle);
    return found;
}

int isSuspend(void)
{
    return vuro_probe_processes("suspend");
}

int isScreenLocked(void)
{
    return vuro_probe_processes("xscreensaver");
}
