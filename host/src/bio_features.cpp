/*
 * Feature records and samples as lists in memory: made, freed and logged.
 * Every text in them is a host-owned copy (bio_sto_new_str), freed by the
 * host's free calls.
 */
#include <string.h>

#include <glib.h>

#include "biometric_storage.h"

extern "C" {

char *bio_sto_new_str(const char *text)
{
    return g_strdup(text);
}

void bio_sto_free_str(char *text)
{
    g_free(text);
}

feature_info *bio_sto_new_feature_info(int uid, int biotype, const char *driver, int index,
                                       const char *index_name)
{
    feature_info *info = g_new0(feature_info, 1);
    info->uid = uid;
    info->biotype = biotype;
    info->driver = g_strdup(driver);
    info->index = index;
    info->index_name = g_strdup(index_name);
    return info;
}

feature_sample *bio_sto_new_feature_sample(int no, const char *data)
{
    feature_sample *sample = g_new0(feature_sample, 1);
    sample->dbid = -1;
    sample->no = no;
    sample->data = g_strdup(data);
    return sample;
}

void bio_sto_free_feature_sample_list(feature_sample *sample)
{
    while (sample) {
        feature_sample *next = sample->next;
        g_free(sample->data);
        g_free(sample);
        sample = next;
    }
}

void bio_sto_free_feature_info_list(feature_info *info)
{
    while (info) {
        feature_info *next = info->next;
        bio_sto_free_feature_sample_list(info->sample);
        g_free(info->driver);
        g_free(info->index_name);
        g_free(info);
        info = next;
    }
}

/* Logs the records at info level; feature data is biometric data, so only its size is logged. */
void print_feature_info(feature_info *info)
{
    for (; info; info = info->next) {
        bio_print_info("feature: uid %d, biotype %d, driver %s, index %d, name \"%s\"\n", info->uid,
                       info->biotype, info->driver ? info->driver : "", info->index,
                       info->index_name ? info->index_name : "");
        for (feature_sample *sample = info->sample; sample; sample = sample->next)
            bio_print_info("  sample %d (row %d): %zu characters\n", sample->no, sample->dbid,
                           sample->data ? strlen(sample->data) : (size_t)0);
    }
}

} // extern "C"
