/*
 * Finger images big enough for libfprint's image pipeline (minutiae
 * detection wants far more than a sensor window of this family): the
 * synthetic master prints of vuroprints rendered at 500 dpi when the library
 * is built, else the sample prints. Presses are variants of one image
 * (shift, rotation, noise).
 */
#ifndef COMMUNITY_FINGER_IMAGES_H
#define COMMUNITY_FINGER_IMAGES_H

#include "virtual_devices.h"

/* Image of finger n (0, 1, 2, ...); an empty image when none can be made. */
GreyImage finger_image(int n);
/* Press `k` of finger n: small shift, rotation and noise varying with k. */
GreyImage finger_press(int n, int k);
/* Where the images come from, for the test log. */
const char *finger_image_source();

#endif
