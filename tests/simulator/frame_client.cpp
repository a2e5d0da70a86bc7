// A plain libusb program for `vurosim run`: opens the 0x2549 sensor, asks for
// its id, captures two frames and reports what it got on standard output.
#include "vurosim/usbsim.h"

#include <libusb.h>

#include <cstdio>
#include <vector>

namespace
{

// Returns the number of bytes received, or -1 if the begin command fails. A read error ends the
// loop early, so a short count is how a broken frame shows up in the output.
int capture(libusb_device_handle *h, std::size_t size)
{
    std::vector<uint8_t> begin = vurosim::command_frame(vurosim::kOpVerifyBegin);
    std::vector<uint8_t> end = vurosim::command_frame(vurosim::kOpCaptureEnd);
    int done = 0;
    if (libusb_bulk_transfer(h, 0x01, begin.data(), 8, &done, 3000) != 0)
        return -1;
    std::size_t total = 0;
    // One packet per transfer, for a sensor with 64-byte packets: a frame of 9856 bytes takes 154
    // reads.
    uint8_t packet[64];
    while (total < size) {
        if (libusb_bulk_transfer(h, 0x81, packet, sizeof packet, &done, 2000) != 0)
            break;
        total += static_cast<std::size_t>(done);
    }
    // Sent after a short read too, so that the sensor does not stay armed for the next capture.
    // Its result is ignored because the byte count is already settled.
    libusb_bulk_transfer(h, 0x01, end.data(), 8, &done, 100);
    return static_cast<int>(total);
}

} // namespace

int main()
{
    if (libusb_init(nullptr) != 0)
        return 1;
    libusb_device_handle *h =
        libusb_open_device_with_vid_pid(nullptr, vurosim::kVendorId, vurosim::kPid2549);
    // The order matters: a null handle ends the test before libusb_claim_interface could be given
    // it.
    if (h == nullptr || libusb_claim_interface(h, 1) != 0) {
        printf("no sensor\n");
        return 1;
    }
    std::vector<uint8_t> get_id = vurosim::command_frame(vurosim::kOpGetId);
    uint8_t answer[64];
    int done = 0;
    libusb_bulk_transfer(h, 0x01, get_id.data(), 8, &done, 3000);
    const int rc = libusb_bulk_transfer(h, 0x81, answer, sizeof answer, &done, 1000);
    // Prints the byte count on success, otherwise the negative libusb code in its place, with the
    // name of the code beside it.
    printf("id answer %d bytes (%s)\n", rc == 0 ? done : rc, libusb_error_name(rc));
    for (int i = 0; i < 2; i++)
        printf("frame %d: %d bytes\n", i, capture(h, vurosim::frame_size(vurosim::kPid2549)));
    libusb_release_interface(h, 1);
    libusb_close(h);
    libusb_exit(nullptr);
    return 0;
}
