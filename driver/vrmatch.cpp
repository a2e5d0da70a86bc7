/*
 * Matching and template renewal. Both scans take the user's directory in the
 * order it lists its entries; dot-files, symbolic links and anything that is not
 * a regular file named like a template are passed over, and so is every file
 * that no host record names (an orphan of a crash, or of an older version),
 * and every file that is not a whole template: each with a warning naming it.
 * The fresh template (opFeature) is always the second argument of the
 * library's score.
 */
#include "vrmatch.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PVAlgDll.h"
#include "vrcapture.h"
#include "vrfile.h"
#include "vrstore.h"
#include "vrtemplate.h"

/* Full path of a directory entry that is a template file starting with `prefix`
 * and named by one of `records`; 0 when the entry is to be passed over. */
static int template_entry(const char *dir, const struct dirent *e, const char *prefix,
                          const feature_info *records, char path[VR_PATH_BUF])
{
    struct stat st;
    if (e->d_name[0] == '.')
        return 0;
    vr_path(path, "%s%s", dir, e->d_name);
    if (lstat(path, &st) != 0) {
        vuro_print_debug("stat error\n");
        return 0;
    }
    if (!S_ISREG(st.st_mode) || strncmp(e->d_name, prefix, strlen(prefix)) != 0)
        return 0;
    if (!vr_store_names_file(records, path)) {
        vuro_print_warning("%s has no host record: not scored\n", path);
        return 0;
    }
    return 1;
}

int FingerPrintVerifyMatchScore(int uid, int idx)
{
    char dir[VR_PATH_BUF];
    char prefix[VR_PATH_BUF];
    char path[VR_PATH_BUF];

    vr_path(dir, VR_DIR_FORMAT, uid, m_fileName);
    vr_path(prefix, VR_TEMPLATE_PREFIX "%d_%d_", uid, idx);
    if (access(dir, F_OK) != 0)
        return -100;
    DIR *d = opendir(dir);
    if (!d) {
        vuro_print_warning("error opendir %s\n", dir);
        return -100;
    }
    feature_info *records = vr_store_fingers(uid, idx, idx);
    int result = -1;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (!template_entry(dir, e, prefix, records, path))
            continue;
        if (ReadFromMinutiaeFile(path, opFeatureOut, NULL) != 0)
            continue;
        int score = Plenvo_MatchScore(opFeatureOut, opFeature);
        vuro_print_debug("%s -- core:%d\n", "FingerPrintVerifyMatchScore", score);
        result = score > VR_MATCH_THRESHOLD ? score : -100;
        break;
    }
    closedir(d);
    bio_sto_free_feature_info_list(records);
    return result;
}

/* Renews the stored template just scored (the library keeps the pair of its last
 * score, so nothing may call it in between) and writes it back. */
static void renew_matched(const char *path, unsigned int merge_cnt)
{
    unsigned short nPnt = 0, nNewWidth = 0, nNewHeight = 0;
    if (merge_cnt >= VR_RENEW_LIMIT)
        return;
    short r = Plenvo_RenewFeature(opFeatureOut, &nPnt, &nNewWidth, &nNewHeight);
    if ((static_cast<unsigned short>(r)) != 0)
        return;
    SaveToMinutiaeFileForIdentify(opFeatureOut, path, merge_cnt + 1);
}

int FingerPrintMatchScore(int uid)
{
    char dir[VR_PATH_BUF];
    char path[VR_PATH_BUF];
    unsigned int merge_cnt = 0;

    vr_path(dir, VR_DIR_FORMAT, uid, m_fileName);
    if (access(dir, F_OK) != 0)
        return -100;
    DIR *d = opendir(dir);
    if (!d) {
        vuro_print_warning("error opendir %s \n", dir);
        return -100;
    }
    feature_info *records = vr_store_fingers(uid, 0, -1);
    int result = -1;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (!template_entry(dir, e, VR_TEMPLATE_PREFIX, records, path))
            continue;
        /* A whole template without a count after it keeps the count read before it. */
        if (ReadFromMinutiaeFile(path, opFeatureArr[0], &merge_cnt) != 0)
            continue;
        int score = Plenvo_MatchScore(opFeatureArr[0], opFeature);
        vuro_print_debug("%s score:%d\n", "FingerPrintMatchScore", score);
        if (score <= VR_MATCH_THRESHOLD)
            continue;
        renew_matched(path, merge_cnt);
        vr_template_private_dirs(uid);
        result = score;
        break;
    }
    closedir(d);
    bio_sto_free_feature_info_list(records);
    return result;
}

void SaveToMinutiaeFileForIdentify(const unsigned char *data, const char *file_full_name,
                                   unsigned int merge_cnt)
{
    vr_template_replace(file_full_name, data, merge_cnt);
}
