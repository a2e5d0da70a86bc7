/*
 * capture --png FILE: takes one image from the sensor and writes it as PNG,
 * so that a maintainer can see what a sensor delivers. It uses the functions
 * the driver module exports for such callers (device open, the transport, the
 * sensor's command frames and the frame conversion), found in the module the
 * host has loaded; no operation of the host's table runs.
 *
 * The exchange is the sensor's capture: a verify-begin frame, the first packet
 * of the raw frame within 1 s (no finger: capture end, and again), the rest
 * with 2 s per packet, then capture end. The file is created with mode 0600:
 * a fingerprint image is biometric data.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <png.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "cli_operation.h"
#include "cli_simulate.h"

namespace
{

constexpr int kFrameBytes = 13824; /* the largest raw frame (model 0x2547) */
constexpr int kFirstWait = 10;     /* first packet: 1 s */
constexpr int kRestWait = 20;      /* further packets: 2 s each */
constexpr int kCmdBytes = 8;

/* The module's exported calls and state that a capture needs. */
struct ModuleCalls {
    int (*opendev)(void);
    int (*close)(unsigned int devout);
    int (*txd)(void *h, const unsigned char *s, int len);
    int (*rxd)(void *h, unsigned char *r, int *len, int wait100ms);
    void (*stopfp)(int bstop);
    const void *(*convert)(int dev_type, const unsigned char *raw, int *w, int *h, int *is16);
    const unsigned char *verify_begin;
    const int *dev_type;
    const int *img_size;
    const unsigned int *packet_size;

    /* False (message printed) when the module lacks one of them. */
    bool find(void *module)
    {
        const char *missing = nullptr;
        auto get = [&](const char *name) {
            void *sym = dlsym(module, name);
            if (!sym && !missing)
                missing = name;
            return sym;
        };
        opendev = reinterpret_cast<int (*)(void)>(get("opendev"));
        close = reinterpret_cast<int (*)(unsigned int)>(get("ssUsbClose"));
        txd = reinterpret_cast<int (*)(void *, const unsigned char *, int)>(get("ssUsbTxd"));
        rxd = reinterpret_cast<int (*)(void *, unsigned char *, int *, int)>(get("ssUsbRxd"));
        stopfp = reinterpret_cast<void (*)(int)>(get("stopfp"));
        convert =
            reinterpret_cast<const void *(*)(int, const unsigned char *, int *, int *, int *)>(
                get("vuro_convert_frame_model"));
        verify_begin = static_cast<const unsigned char *>(get("m_verify_beg_cmd"));
        dev_type = static_cast<const int *>(get("m_dev_type"));
        img_size = static_cast<const int *>(get("m_imgSize"));
        packet_size = static_cast<const unsigned int *>(get("m_S_LEN"));
        if (missing)
            cli_error(_("capture: the driver module does not export %s"), missing);
        return !missing;
    }
};

/* Reads one raw frame: false when no finger came within the first packet's wait
 * or the frame broke off (the capture is ended either way). */
bool read_frame(const ModuleCalls &m, std::vector<unsigned char> &raw)
{
    int size = *m.img_size;
    int first = (int)*m.packet_size;
    if (size <= first || size > kFrameBytes)
        return false;
    m.txd(nullptr, m.verify_begin, kCmdBytes);
    int len = first;
    bool ok = m.rxd(nullptr, raw.data(), &len, kFirstWait) == 0;
    if (ok) {
        len = size - first;
        ok = m.rxd(nullptr, raw.data() + first, &len, kRestWait) == 0;
    }
    m.stopfp(0);
    return ok;
}

/* 8-bit grey rows of the converted image (a 10-bit image keeps its top 8 bits). */
std::vector<unsigned char> grey_image(const void *image, int width, int height, int is16)
{
    std::vector<unsigned char> grey(size_t(width) * height);
    for (size_t i = 0; i < grey.size(); i++)
        grey[i] = is16 ? (unsigned char)(static_cast<const unsigned short *>(image)[i] >> 2)
                       : static_cast<const unsigned char *>(image)[i];
    return grey;
}

/* Writes the image as an 8-bit grey PNG readable by its owner only. */
bool write_png(const std::string &path, const std::vector<unsigned char> &grey, int width,
               int height)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0) {
        cli_error(_("capture: cannot write %s: %m"), path.c_str());
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    FILE *f = fdopen(fd, "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!f || !png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        f ? fclose(f) : ::close(fd);
        cli_error(_("capture: cannot write %s"), path.c_str());
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; y++)
        png_write_row(png, const_cast<png_bytep>(&grey[size_t(y) * width]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
}

/* Presses until a frame arrives, the time-out passes or Ctrl-C; the frame or empty. */
std::vector<unsigned char> capture_frame(const ModuleCalls &m, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<unsigned char> raw(kFrameBytes);
    printf("%s", _("  > Place your finger on the sensor.\n"));
    fflush(stdout);
    for (;;) {
        if (read_frame(m, raw))
            return raw;
        if (cli_interrupted()) {
            printf("%s", _("Result: Capturing was stopped by the user.\n"));
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            printf(_("Result: Capturing timed out (no finger within %d ms).\n"), timeout_ms);
            return {};
        }
    }
}

int cmd_capture(HostContext &ctx, const CommandArgs &args)
{
    std::string png_path = args.get_text("--png", "");
    if (png_path.empty()) {
        cli_error("%s", _("capture: give the image file with --png FILE"));
        return kExitUsage;
    }
    int timeout_ms = args.get_int("--timeout", cli_config_timeout_ms(ctx));
    int rc = cli_load_device(ctx);
    if (rc != kExitOk)
        return rc;
    std::string module_path = cli_module_path(ctx);
    void *module = dlopen(module_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ModuleCalls m{};
    bool found = module && m.find(module);
    if (!module)
        cli_error(_("capture: the driver module %s is not loaded"), module_path.c_str());
    if (!found) {
        if (module)
            dlclose(module);
        return kExitSetup;
    }
    rc = kExitFailed;
    if (cli_discover(ctx) && m.opendev() == 0) {
        cli_interrupts_guard();
        cli_sim_press(1, false);
        std::vector<unsigned char> raw = capture_frame(m, timeout_ms);
        m.close(1);
        cli_sim_clear_presses();
        int width = 0, height = 0, is16 = 0;
        const void *image =
            raw.empty() ? nullptr : m.convert(*m.dev_type, raw.data(), &width, &height, &is16);
        if (image && write_png(png_path, grey_image(image, width, height, is16), width, height)) {
            printf(_("Result: the image of model 0x%04x (%d x %d%s) was written to %s.\n"),
                   *m.dev_type, width, height, is16 ? _(", 10-bit, shown with 8") : "",
                   png_path.c_str());
            rc = kExitOk;
        }
    } else if (found) {
        printf("%s", _("The sensor cannot be opened.\n"));
    }
    dlclose(module);
    return rc;
}

const HostCommand kCaptureCommands[] = {
    {"capture",
     N_("take one image from the sensor and write it as PNG (mode 0600)"),
     cmd_capture,
     {{"--png", ValueKind::Text, "FILE", N_("the PNG file to write"), 0, 0, nullptr, nullptr},
      cli_timeout_option(N_("give up when no finger came within MS milliseconds"))}},
};
BIOHOST_COMMANDS(25, kCaptureCommands);

} // namespace
