/*
 * Raw frame conversion for the three sensor models (see vrimage.h for the
 * layouts). Runs on the capture worker thread inside feature extraction; the
 * work buffers below are overwritten by every frame and read by the feature
 * pipeline of the same thread only.
 */
#include "vrimage.h"

#include <string.h>

/* Model 0x2548: 118 rows of 68 bytes, the even-column half first. */
static const int kRows2548 = VURO_2548_HEIGHT;
static const int kLine2548 = VURO_2548_WIDTH;
static const int kHalf2548 = VURO_2548_WIDTH / 2;

/* Model 0x2547: four sub-blocks per row, two 12-bit samples per 3 bytes. */
static const int kSubBlocks = 4;
static const int kGroupBytes = 3;

unsigned char m_opImage[VURO_IMG_WORK_BYTES];
unsigned char m_pDstRowData[VURO_IMG_WORK_BYTES];
unsigned short m_image_buf_16[VURO_IMG_WORK_BYTES];

extern "C" int changeImagOrg2bmp(unsigned char *Src, unsigned char *Dst)
{
    if (Src == NULL || Dst == NULL)
        return -1;
    for (int r = 0; r < kRows2548; r++) {
        const unsigned char *even = Src + kLine2548 * r;
        const unsigned char *odd = even + kHalf2548;
        unsigned char *out = Dst + kLine2548 * r;
        for (int k = 0; k < kHalf2548; k++) {
            out[2 * k] = even[k];
            out[2 * k + 1] = odd[k];
        }
    }
    return 0;
}

/* One column step c of one source row S into the destination row D: the
 * samples of columns 4c .. 4c+3, one from each sub-block. */
static void unpack_column_step(const unsigned char *S, unsigned char *D, int c, int subBlockBytes)
{
    int offsetBytes = kGroupBytes * c;
    int nOffset = (c % 2 == 0) ? offsetBytes / 2 : (offsetBytes - kGroupBytes) / 2;
    for (int s = 0; s < kSubBlocks; s++) {
        const unsigned char *t = S + subBlockBytes * s + nOffset;
        unsigned char h, l;
        if (c % 2 == 0) {
            h = t[0];
            l = t[2] & 0xF0;
        } else {
            h = t[1];
            l = (unsigned char)((t[2] << 4) & 0xFF);
        }
        D[8 * c + 2 * s] = h;
        D[8 * c + 2 * s + 1] = l;
    }
}

extern "C" void cf_raw_data_process_3511_12bit(unsigned char *src, unsigned char *dst,
                                               unsigned short img_w, unsigned short img_h)
{
    if (src == NULL || dst == NULL)
        return;
    int lineBytes = img_w * kGroupBytes / 2;
    int subBlockBytes = lineBytes / kSubBlocks;
    int steps = img_w / kSubBlocks;
    for (int r = 0; r < img_h; r++) {
        const unsigned char *S = src + lineBytes * r;
        unsigned char *D = dst + 2 * img_w * r;
        for (int c = 0; c < steps; c++)
            unpack_column_step(S, D, c, subBlockBytes);
    }
}

extern "C" void cf_convert_oct_hex_3511_12bit(unsigned char *src, unsigned short *dst,
                                              unsigned short img_w, unsigned short img_h)
{
    if (src == NULL || dst == NULL)
        return;
    int bytes = 2 * img_w * img_h;
    for (int j = 0; j < bytes; j += 2)
        dst[j / 2] = (unsigned short)((src[j] * 256 + src[j + 1]) >> 6);
}

static const void *convert_2547(const unsigned char *raw, int *width, int *height)
{
    memset(m_pDstRowData, 0, sizeof(m_pDstRowData));
    memset(m_image_buf_16, 0, sizeof(m_image_buf_16));
    /* The unpacking only reads the frame; the casts follow the stage signatures. */
    cf_raw_data_process_3511_12bit(const_cast<unsigned char *>(raw), m_pDstRowData, VURO_2547_WIDTH,
                                   VURO_2547_HEIGHT);
    cf_convert_oct_hex_3511_12bit(m_pDstRowData, m_image_buf_16, VURO_2547_WIDTH, VURO_2547_HEIGHT);
    *width = VURO_2547_WIDTH;
    *height = VURO_2547_HEIGHT;
    return m_image_buf_16;
}

extern "C" const void *vuro_convert_frame_model(int dev_type, const unsigned char *raw, int *width,
                                                int *height, int *is16)
{
    int w = 0, h = 0, wide = 0;
    const void *image = NULL;
    if (raw == NULL)
        return NULL;
    memset(m_opImage, 0, sizeof(m_opImage));
    if (dev_type == VURO_PID_2547) {
        image = convert_2547(raw, &w, &h);
        wide = 1;
    } else if (dev_type == VURO_PID_2548) {
        changeImagOrg2bmp(const_cast<unsigned char *>(raw), m_opImage);
        image = m_opImage;
        w = VURO_2548_WIDTH;
        h = VURO_2548_HEIGHT;
    } else {
        image = raw;
        w = VURO_2549_WIDTH;
        h = VURO_2549_HEIGHT;
    }
    if (width != NULL)
        *width = w;
    if (height != NULL)
        *height = h;
    if (is16 != NULL)
        *is16 = wide;
    return image;
}
