/*
 * Feature pipeline: frame -> template, and the ten-capture enrollment merge.
 *
 * Runs on the capture worker thread. The operation thread reads the buffers
 * and counters written here only after it has seen success_capture_image_flag,
 * which dealImg raises as its very last step (release); until then the
 * operation thread only polls that flag.
 */
#include "vrfeature.h"

#include <string.h>

#include <algorithm>

#include "PVAlgDll.h"
#include "vrcapture.h"
#include "vrfile.h"
#include "vrimage.h"

/* Plenvo_Init model codes. */
#define PV_MODEL_2547 5
#define PV_MODEL_2548 3
#define PV_MODEL_OTHER 1

std::atomic<int> handle_once_flag{0};

namespace
{

/* Template bytes to copy or clear: m_fileLen, never beyond the buffers. */
size_t feature_len()
{
    return size_t(std::clamp(m_fileLen, 0, VR_FEATURE_SIZE));
}

/* Initialises the library for the active model when it changed. */
void fpInit()
{
    int model = m_dev_type;
    if (handle_once_flag == model)
        return;
    int code = model == VURO_PID_2547   ? PV_MODEL_2547
               : model == VURO_PID_2548 ? PV_MODEL_2548
                                        : PV_MODEL_OTHER;
    Plenvo_Init(code); /* its result says nothing the pipeline could act on */
    handle_once_flag = model;
}

short create_2547(unsigned char *raw, unsigned char *feature, int *count)
{
    memset(m_pDstRowData, 0, sizeof(m_pDstRowData));
    memset(m_image_buf_16, 0, sizeof(m_image_buf_16));
    cf_raw_data_process_3511_12bit(raw, m_pDstRowData, VURO_2547_WIDTH, VURO_2547_HEIGHT);
    cf_convert_oct_hex_3511_12bit(m_pDstRowData, m_image_buf_16, VURO_2547_WIDTH, VURO_2547_HEIGHT);
    return Plenvo_CreateTemplate16(m_image_buf_16, m_opImage, VURO_2547_WIDTH, VURO_2547_HEIGHT,
                                   feature, count);
}

short create_2548(unsigned char *raw, unsigned char *feature, int *count)
{
    changeImagOrg2bmp(raw, m_opImage);
    return Plenvo_CreateTemplate(m_opImage, VURO_2548_WIDTH, VURO_2548_HEIGHT, feature, count);
}

/* Verification and identification: the fresh template into opFeature. */
void create_match_template(const char *action, const char *stage_name)
{
    action_save_image_data_file(g_imgbuf, action);
    vuro_print_debug("%s CreateFingerPrintMinutiae \n", stage_name);
    short ret = CreateFingerPrintMinutiae(g_imgbuf, opFeature, opnCharNum);
    vuro_print_debug("%s CreateFingerPrintMinutiae ret = %d\n", stage_name, ret);
}

/* Accepted capture: the slot counts, the failure run ends. */
void accept_capture(int index)
{
    opFeatureCnt = index + 1;
    enroll_merge_error_cnt = 0;
}

/* Merge failure: counted; the tenth in a row fails the enrollment. */
void reject_capture()
{
    enroll_merge_error_cnt = enroll_merge_error_cnt + 1;
    if (enroll_merge_error_cnt == VR_MERGE_ERROR_LIMIT)
        enroll_capture_error_flag = 1;
}

void log_merge(int index, short ret, unsigned short nPnt, unsigned short w, unsigned short h)
{
    if (index == 1) {
        vuro_print_debug("1----ret = %d\n", ret);
        vuro_print_debug("1----nPnt = %d\n", nPnt);
        vuro_print_debug("1----nNewWidth = %d\n", w);
        vuro_print_debug("1----nNewHeight = %d\n", h);
        return;
    }
    vuro_print_debug("%d----ret = %d\n", index, ret);
    vuro_print_debug("%d----nPnt = %d\n", index, nPnt);
    vuro_print_debug("%d----nNewWidth = %d\n", index, w);
    vuro_print_debug("%d----nNewHeight = %d\n", index, h);
}

} // namespace

extern "C" {

short CreateFingerPrintMinutiae(unsigned char *In_RawData, unsigned char *out_opFeature,
                                int *out_opnCharNum)
{
    fpInit();
    memset(m_opImage, 0, sizeof(m_opImage));
    memset(out_opFeature, 0, feature_len());
    memset(out_opnCharNum, 0, VR_CHARNUM_ENTRIES * sizeof(int));
    short ret;
    if (m_dev_type == VURO_PID_2547)
        ret = create_2547(In_RawData, out_opFeature, out_opnCharNum);
    else if (m_dev_type == VURO_PID_2548)
        ret = create_2548(In_RawData, out_opFeature, out_opnCharNum);
    else
        ret = Plenvo_CreateTemplate(In_RawData, VURO_2549_WIDTH, VURO_2549_HEIGHT, out_opFeature,
                                    out_opnCharNum);
    vuro_print_debug("Plenvo_CreateTemplate ret=%d\n", ret);
    for (int i = 0; i < VR_CHARNUM_ENTRIES; i++)
        vuro_print_debug("opnCharNum[%d]=%d\n", i, out_opnCharNum[i]);
    return ret;
}

int action_save_image_data_file(unsigned char *image_data, const char *str_action)
{
    (void)image_data;
    (void)str_action;
    return 0;
}

int MergeFeatureOnce(int index)
{
    if (index == 0) {
        accept_capture(0);
        return 0;
    }
    unsigned short nPnt = 0, nNewWidth = 0, nNewHeight = 0;
    if (index == 1) {
        memcpy(opFeature, opFeatureArr[0], feature_len());
    } else {
        /* After a failure opFeature still holds the base of the failed attempt. */
        if (enroll_merge_error_cnt == 0)
            memcpy(opFeature, opFeatureOut, feature_len());
        memset(opFeatureOut, 0, feature_len());
    }
    short ret = Plenvo_MergeFeature(opFeature, opFeatureArr[index], opFeatureOut, &nPnt, &nNewWidth,
                                    &nNewHeight);
    log_merge(index, ret, nPnt, nNewWidth, nNewHeight);
    if (ret == 0)
        accept_capture(index);
    else
        reject_capture();
    return ret;
}

void save_to_file(void)
{
    int k = opFeatureCnt;
    if (k < VR_ENROLL_CAPTURES) {
        short ret = CreateFingerPrintMinutiae(g_imgbuf, opFeatureArr[k], opnCharNumArr[k]);
        vuro_print_debug("CreateFingerPrintMinutiae ret = %d\n", ret);
        if (ret == 1)
            MergeFeatureOnce(k);
    }
    vuro_print_debug("saved image opFeatureCnt=%d\n", opFeatureCnt.load());
}

void dealImg(void)
{
    switch (running_stage) {
    case MODE_ENROLL:
        action_save_image_data_file(g_imgbuf, "enroll");
        save_to_file();
        break;
    case MODE_VERIFY:
        create_match_template("verify", "MODE_VERIFY");
        break;
    case MODE_IDENTIFY:
        create_match_template("identify", "MODE_IDENTIFY");
        break;
    default:
        return; /* no operation owns this frame */
    }
    /* Last step: the operation thread may read the buffers and counters as
     * soon as it sees this. */
    raise_success_capture_image_flag();
}

} /* extern "C" */
