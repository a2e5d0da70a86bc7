/*
 * The fingerprint algorithm library libPVAlgDll.so: makes, merges, scores and
 * renews opaque 28000-byte feature templates. Every result is a signed 16-bit
 * value.
 */
#ifndef PVALGDLL_H
#define PVALGDLL_H

#ifdef __cplusplus
extern "C" {
#endif

#define PV_API __attribute__((visibility("default")))

#define PV_TEMPLATE_SIZE 28000
#define PV_COUNT_ENTRIES 10

/* Model codes: 5 for the 96x96 10-bit sensor, 3 for 68x118, 1 for 112x88. */
PV_API short Plenvo_Init(int model);
/* 8-bit image of width x height -> template; 1 when a template was made. */
PV_API short Plenvo_CreateTemplate(unsigned char *image, int width, int height,
                                   unsigned char *feature, int *count);
/* 16-bit image (values 0..1023) -> template; image8 is a work buffer of
 * width*height bytes. 1 when a template was made. */
PV_API short Plenvo_CreateTemplate16(unsigned short *image16, unsigned char *image8, int width,
                                     int height, unsigned char *feature, int *count);
/* Merges template b into a, written to out; 0 on success (same finger), 1
 * when b is not the finger of a, 2 when it is but adds too little of the
 * finger to what a holds (the enrollment takes another press; a few presses
 * in a row at most are refused so), negative for bad or damaged arguments. */
PV_API short Plenvo_MergeFeature(unsigned char *a, unsigned char *b, unsigned char *out,
                                 unsigned short *nPnt, unsigned short *nNewWidth,
                                 unsigned short *nNewHeight);
/* Score of fresh against stored; 46 and above is a match. */
PV_API short Plenvo_MatchScore(unsigned char *stored, unsigned char *fresh);
/* Renews the stored template of the last MatchScore call with its fresh one,
 * written to out; low 16 bits 0 on success. */
PV_API short Plenvo_RenewFeature(unsigned char *out, unsigned short *nPnt,
                                 unsigned short *nNewWidth, unsigned short *nNewHeight);

#ifdef __cplusplus
}
#endif

#endif
