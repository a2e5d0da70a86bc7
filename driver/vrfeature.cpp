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

/* Converts the frame for the active model and makes its template. The 12-bit
 * model hands the library its 16-bit image and m_opImage as the 8-bit work
 * buffer; the other models their 8-bit image. */
short create_template(const unsigned char *raw, unsigned char *feature, int *count)
{
    int width = 0, height = 0, is16 = 0;
    const void *image = vuro_convert_frame(raw, &width, &height, &is16);
    if (is16)
        return Plenvo_CreateTemplate16(
            const_cast<unsigned short *>(static_cast<const unsigned short *>(image)), m_opImage,
            width, height, feature, count);
    return Plenvo_CreateTemplate(
        const_cast<unsigned char *>(static_cast<const unsigned char *>(image)), width, height,
        feature, count);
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
    memset(out_opFeature, 0, feature_len());
    memset(out_opnCharNum, 0, VR_CHARNUM_ENTRIES * sizeof(int));
    short ret = create_template(In_RawData, out_opFeature, out_opnCharNum);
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
