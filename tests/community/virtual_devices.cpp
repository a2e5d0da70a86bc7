/*
 * Queues socket messages for the virtual devices and plays them from a second thread, and prepares
 * the grey images some of them carry. The public calls wrap each message in a step and push it;
 * run() takes the steps in order, waits for each one's condition and then performs it. The queue,
 * the pending count and the quit flag are shared under one mutex and one condition variable, while
 * the image connection belongs to the script thread until that is joined.
 */
#include "virtual_devices.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace
{

// With the pause below, 200 tries of 25 ms give a socket about five seconds to appear.
constexpr int CONNECT_TRIES = 200;
constexpr int CONNECT_PAUSE_MS = 25;

// An empty condition counts as met. The check after the loop catches a condition that came true
// during the last sleep, and makes a wait of 0 ms still test once. Conditions are called on the
// script thread.
bool wait_for(const SocketScript::Condition &when, int wait_ms)
{
    if (!when)
        return true;
    for (int waited = 0; waited < wait_ms; waited++) {
        if (when())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return when();
}

// A stream socket may take just part of the data, so the rest is sent again from where it stopped;
// an interrupted call is repeated.
bool write_all(int fd, const void *data, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

uint8_t bilinear(const GreyImage &src, double u, double v)
{
    // floor() and not a bare cast, which rounds towards zero: -0.25 must give pixel -1 with
    // fraction 0.75.
    const int u0 = static_cast<int>(floor(u));
    const int v0 = static_cast<int>(floor(v));
    const double fu = u - u0;
    const double fv = v - v0;
    double val = 0;
    // Blends the four neighbours by distance: u = 2.25 takes 0.75 of column 2 and 0.25 of column
    // 3. Neighbours outside the image are replaced by the nearest edge pixel.
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 2; i++) {
            int uu = u0 + i < 0 ? 0 : (u0 + i >= src.w ? src.w - 1 : u0 + i);
            int vv = v0 + j < 0 ? 0 : (v0 + j >= src.h ? src.h - 1 : v0 + j);
            val += src.px[static_cast<size_t>(vv * src.w + uu)] * (i ? fu : 1 - fu) *
                   (j ? fv : 1 - fv);
        }
    return static_cast<uint8_t>(val < 0 ? 0 : (val > 255 ? 255 : val + 0.5));
}

} // namespace

bool load_pgm(const std::string &path, GreyImage *img)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    int maxval = 0;
    // The final fgetc() eats the single whitespace byte between the header and the pixels; without
    // it the image would be shifted by one byte.
    bool ok = fscanf(f, "P5 %d %d %d", &img->w, &img->h, &maxval) == 3 && maxval == 255 &&
              img->w > 0 && img->h > 0 && fgetc(f) != EOF;
    if (ok) {
        img->px.resize(static_cast<size_t>(img->w) * static_cast<size_t>(img->h));
        ok = fread(img->px.data(), 1, img->px.size(), f) == img->px.size();
    }
    fclose(f);
    return ok;
}

// Walks the output pixels and looks up where each came from, so rotation leaves no holes. With deg
// 0 and dx 5, output column 20 reads source column 15, which moves the picture right. The same
// seed gives the same noise.
GreyImage press_variant(const GreyImage &src, double dx, double dy, double deg, int noise,
                        uint32_t seed)
{
    GreyImage out = src;
    const double c = cos(deg * M_PI / 180.0);
    const double s = sin(deg * M_PI / 180.0);
    const double cx = src.w / 2.0;
    const double cy = src.h / 2.0;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> jitter(-noise, noise);
    for (int y = 0; y < src.h; y++)
        for (int x = 0; x < src.w; x++) {
            const double u = c * (x - cx - dx) + s * (y - cy - dy) + cx;
            const double v = -s * (x - cx - dx) + c * (y - cy - dy) + cy;
            int val = bilinear(src, u, v) + (noise > 0 ? jitter(rng) : 0);
            out.px[static_cast<size_t>(y * src.w + x)] =
                static_cast<uint8_t>(val < 0 ? 0 : (val > 255 ? 255 : val));
        }
    return out;
}

// The thread may enter run() at once; thread_ is declared last in the class so that the members it
// uses exist by then.
SocketScript::SocketScript(std::string socket_path)
    : path_(std::move(socket_path)), thread_([this] { run(); })
{
}

// Steps still queued are dropped, but one already taken is finished first, including its wait. The
// image socket is closed after the join because the thread may be writing to it.
SocketScript::~SocketScript()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (image_fd_ >= 0)
        close(image_fd_);
}

void SocketScript::push(Step step)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.push_back(std::move(step));
        pending_++;
    }
    cv_.notify_all();
}

void SocketScript::command(const std::string &text, Condition when, int wait_ms)
{
    // The text is captured by value, since the step runs after the caller has gone on.
    push({std::move(when), wait_ms, [this, text] { return send_text(text); }});
}

void SocketScript::image(const GreyImage &img, Condition when, int wait_ms)
{
    push({std::move(when), wait_ms, [this, img] {
              const int32_t hdr[2] = {img.w, img.h};
              return send_bytes(hdr, sizeof hdr) && send_bytes(img.px.data(), img.px.size());
          }});
}

void SocketScript::image_command(int32_t a, int32_t b, Condition when, int wait_ms)
{
    push({std::move(when), wait_ms, [this, a, b] {
              const int32_t hdr[2] = {a, b};
              return send_bytes(hdr, sizeof hdr);
          }});
}

// Waits on the count and not on an empty queue, because a step leaves the queue before it runs. A
// failed step counts as run, so true does not mean success; failures() tells that.
bool SocketScript::drain(int wait_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return pending_ == 0; });
}

void SocketScript::run()
{
    for (;;) {
        Step step;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return quit_ || !steps_.empty(); });
            if (quit_)
                return;
            step = std::move(steps_.front());
            steps_.pop_front();
        }
        // The lock is not held here, so the test can queue more steps meanwhile. A step whose
        // condition times out is counted as failed and never acts.
        if (!wait_for(step.when, step.wait_ms) || !step.act())
            failures_++;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_--;
        }
        cv_.notify_all();
    }
}

bool SocketScript::connect_socket(int *fd) const
{
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, which is copied with it.
    if (path_.size() >= sizeof sa.sun_path)
        return false;
    memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    for (int i = 0; i < CONNECT_TRIES; i++) {
        *fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (*fd < 0)
            return false;
        if (connect(*fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0)
            return true;
        close(*fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(CONNECT_PAUSE_MS));
    }
    return false;
}

/* One command per connection; the device closes it once it has taken it. */
bool SocketScript::send_text(const std::string &text)
{
    int fd = -1;
    if (!connect_socket(&fd))
        return false;
    bool ok = write_all(fd, text.data(), text.size());
    // Ends the sending side so the device sees the end of the command. Reading until it closes
    // keeps the next step from overtaking this one.
    shutdown(fd, SHUT_WR);
    char reply[256];
    while (ok && read(fd, reply, sizeof reply) > 0) {
    }
    close(fd);
    return ok;
}

bool SocketScript::send_bytes(const void *data, size_t len)
{
    if (image_fd_ < 0 && !connect_socket(&image_fd_)) {
        // connect_socket() can leave the number of a closed descriptor behind. Resetting it lets
        // the next message try again and keeps the destructor from closing that number.
        image_fd_ = -1;
        return false;
    }
    return write_all(image_fd_, data, len);
}
