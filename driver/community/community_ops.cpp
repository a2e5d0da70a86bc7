/*
 * The part of the generic back end that the installed driver uses: the
 * "AESKey" setting reader, the "Backend" setting and the three message
 * callbacks with the prompts of the module's own notification ids.
 */
#include "community_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#define _(text) dcgettext(VURO_TEXT_DOMAIN, text, LC_MESSAGES)
#define N_(text) text

#define COMMUNITY_AES_KEY_ENTRY "AESKey"
#define COMMUNITY_BACKEND_ENTRY "Backend"
#define COMMUNITY_BACKEND_VALUE "community"
#define COMMUNITY_AES_KEY_MAX 32 /* bytes of a key file that make the key text */
#define COMMUNITY_DEFAULT_KEY_BUF 30

static_assert(sizeof(VURO_DEFAULT_AES_KEY) == COMMUNITY_DEFAULT_KEY_BUF,
              "the default key text has 29 characters");

struct community_prompt {
    int mid;
    const char *text;
};

static const community_prompt community_prompts[] = {
    {COMMUNITY_ENROLL_COMPLETE, N_("Sample complete")},
    {COMMUNITY_ENROLL_FAIL,
     N_("Enrollment failed due to incomprehensible data. (Please use the same finger at different "
        "sampling stages of the same enroll)")},
    {COMMUNITY_COMMON_RETRY, N_("Please place your finger again because of poor quality of the "
                                "sample or other scanning problems")},
    {COMMUNITY_COMMON_RETRY_TOO_SHORT,
     N_("Your swipe was too short, please place your finger again.")},
    {COMMUNITY_COMMON_RETRY_CENTER_FINGER,
     N_("Didn't catch that, please center your finger on the sensor and try again.")},
    {COMMUNITY_COMMON_RETRY_REMOVE_FINGER,
     N_("Because of the scanning image quality or finger pressure problem, the sampling failed, "
        "please remove the finger and retry")},
    {COMMUNITY_ENROLL_EMPTY, N_("Unable to generate feature data, enroll failure")},
    {COMMUNITY_SAMPLE_START, N_("Sample start, please press and lift your finger (Some devices "
                                "need to swipe your finger)")},
};

/* ------------------------------------------------------------ AES key text */

/* The installation's default key text. It is never logged. */
static char *community_default_key(void)
{
    char *key = static_cast<char *>(calloc(1, COMMUNITY_DEFAULT_KEY_BUF));
    if (key != NULL)
        memcpy(key, VURO_DEFAULT_AES_KEY, COMMUNITY_DEFAULT_KEY_BUF);
    return key;
}

/* The key file protects every stored print: one that group or others may read
 * is still used (the prints stored with it must stay readable) but warned
 * about, once per process, without a word of the key. */
static void community_warn_open_key_file(const char *path, const struct stat *st)
{
    static std::atomic<bool> warned{false};
    if ((st->st_mode & (S_IRWXG | S_IRWXO)) == 0 || warned.exchange(true))
        return;
    bio_print_warning("AES key file %s is open to other users (mode %o); it should be 0600\n", path,
                      static_cast<unsigned>(st->st_mode & 07777));
}

/* Opens a key file for reading without blocking on a FIFO and without
 * following it into anything but a regular file: only a regular file has a
 * length that seeking can find. Null when it cannot be used. */
static FILE *community_open_key_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return NULL;
    }
    community_warn_open_key_file(path, &st);
    FILE *fp = fdopen(fd, "r");
    if (fp == NULL)
        close(fd);
    return fp;
}

/* Length of the open key file, -1 when seeking cannot find it. */
static long community_key_file_length(FILE *fp)
{
    if (fseek(fp, 0, SEEK_END) != 0)
        return -1;
    long length = ftell(fp);
    if (fseek(fp, 0, SEEK_SET) != 0)
        return -1;
    return length;
}

/* Reads at most 32 bytes as they are (a trailing line break belongs to the
 * key text); null when the text would be empty. */
static char *community_read_key_text(FILE *fp)
{
    char *key = static_cast<char *>(calloc(1, COMMUNITY_AES_KEY_MAX + 1));
    if (key == NULL)
        return NULL;
    size_t got = fread(key, 1, COMMUNITY_AES_KEY_MAX, fp);
    key[got] = '\0';
    if (key[0] == '\0') {
        bio_print_warning("%s", _("AES Key is Enpty, use default Key.\n"));
        free(key);
        return NULL;
    }
    return key;
}

/* The key text named by the path; null (after its warning) when none can be read. */
static char *community_key_from_file(const char *path)
{
    if (access(path, R_OK) != 0) {
        bio_print_warning(
            _("AES Key File (%s) does not Exist or has no Read Permission, use default key.\n"),
            path);
        return NULL;
    }
    FILE *fp = community_open_key_file(path);
    if (fp == NULL) {
        bio_print_warning(_("Can not open AES Key File: %s, use default key.\n"), path);
        return NULL;
    }
    long length = community_key_file_length(fp);
    if (length < 0) {
        fclose(fp);
        bio_print_warning(_("Can not open AES Key File: %s, use default key.\n"), path);
        return NULL;
    }
    if (length == 0) {
        bio_print_warning("%s", _("AES Key File is Enpty, use default Key.\n"));
        fclose(fp);
        return NULL;
    }
    char *key = community_read_key_text(fp);
    fclose(fp);
    return key;
}

int community_para_config(bio_dev *dev, GKeyFile *conf)
{
    community_fpdev *priv = static_cast<community_fpdev *>(dev->dev_priv);
    priv->aes_key = NULL;

    GError *error = NULL;
    gchar *path = NULL;
    if (conf != NULL)
        path = g_key_file_get_string(conf, dev->device_name, COMMUNITY_AES_KEY_ENTRY, &error);
    if (path == NULL) {
        bio_print_warning(_("Get AES Key File Error[%d]: %s, use default Key.\n"),
                          error != NULL ? error->code : -1,
                          error != NULL ? error->message : "no host configuration");
        if (error != NULL)
            g_error_free(error);
    } else {
        priv->aes_key = community_key_from_file(path);
        g_free(path);
    }
    if (priv->aes_key == NULL)
        priv->aes_key = community_default_key();
    return 0;
}

bool community_backend_requested(bio_dev *dev, GKeyFile *conf)
{
    if (conf == NULL || dev->device_name == NULL)
        return false;
    gchar *backend = g_key_file_get_string(conf, dev->device_name, COMMUNITY_BACKEND_ENTRY, NULL);
    const bool requested = backend != NULL && strcmp(backend, COMMUNITY_BACKEND_VALUE) == 0;
    g_free(backend);
    return requested;
}

/* -------------------------------------------------------- message callbacks */

const char *community_ops_get_dev_status_mesg(bio_dev *dev)
{
    (void)dev;
    return NULL;
}

const char *community_ops_get_ops_result_mesg(bio_dev *dev)
{
    (void)dev;
    return NULL;
}

/* Translated when asked for, so that a prompt follows the caller's locale. */
const char *community_ops_get_notify_mid_mesg(bio_dev *dev)
{
    int mid = bio_get_notify_mid(dev);
    if (mid == COMMUNITY_ENROLL_EXTRA) {
        community_fpdev *priv = static_cast<community_fpdev *>(dev->dev_priv);
        return priv != NULL ? priv->extra_info : NULL;
    }
    for (const community_prompt &prompt : community_prompts) {
        if (prompt.mid == mid)
            return _(prompt.text);
    }
    return NULL;
}
