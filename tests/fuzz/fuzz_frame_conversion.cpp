/*
 * Raw frame conversion of the three models on any frame content: the first
 * byte picks the model, the rest is the frame (zero-filled to its size, as
 * the capture buffer is).
 */
#include <stdint.h>
#include <string.h>

#include "vrUsb.h"
#include "vrimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int kModels[] = {VURO_PID_2549, VURO_PID_2547, VURO_PID_2548};
    static unsigned char raw[VURO_USB_MAX_FRAME];
    if (size < 1)
        return 0;
    int model = kModels[data[0] % 3];
    memset(raw, 0, sizeof raw);
    size--;
    if (size > 0)
        memcpy(raw, data + 1, size < sizeof raw ? size : sizeof raw);
    int width = 0, height = 0, is16 = 0;
    vuro_convert_frame_model(model, raw, &width, &height, &is16);
    return 0;
}
