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

#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define VURO_STAMP_FORMAT "%Y-%m-%d %H:%M:%S "
#define VURO_STAMP_LEN 26
#define VURO_DEFAULT_FILE_LEVEL 5 /* notice, when BIO_PRINT_LEVEL is unset */
#define VURO_NO_CONFIG_LEVEL 4    /* warning, when no configuration file opens */
#define VURO_MAX_LEVEL 7          /* a configured level above this counts as not set */
#define VURO_COPY_CHUNK 1024
#define VURO_PROBE_LINE 50

#define VURO_SUSPEND_COMMAND "ps -e | grep suspend > " VURO_PROBE_FILE
#define VURO_SCREENSAVER_COMMAND "ps -e | grep xscreensaver > " VURO_PROBE_FILE
/* "无法打开临时文件" (cannot open the temporary file) in GBK, as the log has always carried it. */
#define VURO_PROBE_OPEN_FAILED                                                                     \
    "\xCE\xDE\xB7\xA8\xB4\xF2\xBF\xAA\xC1\xD9\xCA\xB1\xCE\xC4\xBC\xFE"                             \
    "\n"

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

/* Runs a fixed shell command that lists matching processes into the probe
 * file, then looks for `needle` in it, at most 49 characters at a time. */
static int vuro_probe_processes(const char *command, const char *needle)
{
    if (system(command) == -1) {
        /* The exit status is not what the probe answers from: the file is. */
    }
    FILE *fp = fopen(VURO_PROBE_FILE, "r");
    if (fp == NULL) {
        vuro_print_debug(VURO_PROBE_OPEN_FAILED);
        return -1;
    }
    char line[VURO_PROBE_LINE];
    while (fgets(line, sizeof(line), fp) != NULL) {
        if (strstr(line, needle) != NULL) {
            vuro_print_debug("%s\n", needle);
            fclose(fp);
            return 1;
        }
    }
    fclose(fp);
    return 0;
}

int isSuspend(void)
{
    return vuro_probe_processes(VURO_SUSPEND_COMMAND, "suspend");
}

int isScreenLocked(void)
{
    return vuro_probe_processes(VURO_SCREENSAVER_COMMAND, "xscreensaver");
}
