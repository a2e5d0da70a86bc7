/*
 * Raw frame conversion: turns the raw frame of the active sensor model into
 * the image the fingerprint algorithm library takes.
 *
 *   0x2549 (and any other model): 88 rows of 112 bytes, handed on as they are.
 *   0x2548: 118 rows of 68 bytes, even columns in the first 34 bytes of a row,
 *           odd columns in the last 34; interleaved into m_opImage.
 *   0x2547: 96 rows of 144 bytes, four 36-byte sub-blocks per row; sub-block s
 *           holds columns s, s+4, ..., s+92 as 12-bit samples packed two per
 *           3 bytes; unpacked to byte pairs in m_pDstRowData, then to 10-bit
 *           samples (0..1023) in m_image_buf_16.
 *
 * The work buffers are static and sized for the largest model; conversion
 * allocates nothing. Everything here runs on the capture worker thread, one
 * frame at a time; nothing is locked.
 */
#ifndef VRIMAGE_H
#define VRIMAGE_H

#include "vr2549.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VURO_IMG_WORK_BYTES 18432 /* 96 x 96 samples of 2 bytes */

#define VURO_PID_2547 0x2547
#define VURO_PID_2548 0x2548
#define VURO_PID_2549 0x2549

#define VURO_2549_WIDTH 112
#define VURO_2549_HEIGHT 88
#define VURO_2548_WIDTH 68
#define VURO_2548_HEIGHT 118
#define VURO_2547_WIDTH 96
#define VURO_2547_HEIGHT 96

extern VURO_API unsigned char m_opImage[VURO_IMG_WORK_BYTES];
extern VURO_API unsigned char m_pDstRowData[VURO_IMG_WORK_BYTES];
extern VURO_API unsigned short m_image_buf_16[VURO_IMG_WORK_BYTES];

/* Model 0x2548: interleaves the even/odd column halves of each of the 118
 * rows. Writes exactly 8024 bytes of Dst. 0 done, -1 when a pointer is null
 * (nothing written). */
VURO_API int changeImagOrg2bmp(unsigned char *Src, unsigned char *Dst);

/* Model 0x2547, first stage: unpacks img_h rows of 12-bit samples (line width
 * 1.5 x img_w bytes) into byte pairs, each pair the big-endian sample shifted
 * left by 4; dst receives 2 x img_w x img_h bytes. img_w must be a multiple
 * of 8. */
VURO_API void cf_raw_data_process_3511_12bit(unsigned char *src, unsigned char *dst,
                                             unsigned short img_w, unsigned short img_h);

/* Model 0x2547, second stage: byte pairs -> samples keeping the top 10 of the
 * 12 bits (0..1023), img_w x img_h of them. */
VURO_API void cf_convert_oct_hex_3511_12bit(unsigned char *src, unsigned short *dst,
                                            unsigned short img_w, unsigned short img_h);

/* Converts one raw frame of model `dev_type` (normally m_dev_type): clears
 * m_opImage, then takes the 12-bit path (0x2547), the interleave path (0x2548)
 * or hands `raw` on unchanged (any other model). Returns the image (an
 * unsigned short array when *is16 is 1, else unsigned char) and its width and
 * height through the non-null out pointers; NULL when raw is NULL. The image
 * stays valid until the next conversion. */
VURO_API const void *vuro_convert_frame_model(int dev_type, const unsigned char *raw, int *width,
                                              int *height, int *is16);

/* The same for the active model m_dev_type: what feature extraction calls
 * once per captured frame (the raw frame is g_imgbuf). */
static inline const void *vuro_convert_frame(const unsigned char *raw, int *width, int *height,
                                             int *is16)
{
    return vuro_convert_frame_model(m_dev_type, raw, width, height, is16);
}

#ifdef __cplusplus
}
#endif

#endif
