/*
 * The test side of libfprint 2's virtual devices: a control thread that talks
 * to their sockets while the code under test handles libfprint events on the
 * test's own thread, and fingerprint images for virtual_image.
 */
#ifndef COMMUNITY_VIRTUAL_DEVICES_H
#define COMMUNITY_VIRTUAL_DEVICES_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/* An 8-bit grey image, row by row. */
struct GreyImage {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> px;
};

/* Reads a binary PGM (P5, maxval 255); false when it cannot. */
bool load_pgm(const std::string &path, GreyImage *img);
/* Another press of the same finger: shifted, rotated (degrees), with noise. */
GreyImage press_variant(const GreyImage &src, double dx, double dy, double deg, int noise,
                        uint32_t seed);

/*
 * Runs queued steps in order on its own thread. A step may first wait for a
 * condition (polled every millisecond, up to wait_ms) and then acts on the
 * socket. Failures are counted, not fatal, and reported by failures().
 */
class SocketScript
{
  public:
    using Condition = std::function<bool()>;
    explicit SocketScript(std::string socket_path);
    ~SocketScript();

    /* virtual_device(_storage): one text command per connection. */
    void command(const std::string &text, Condition when = nullptr, int wait_ms = 10000);
    /* virtual_image: messages on one kept connection (made at the first one). */
    void image(const GreyImage &img, Condition when = nullptr, int wait_ms = 10000);
    void image_command(int32_t a, int32_t b, Condition when = nullptr, int wait_ms = 10000);

    /* Waits until every queued step has run; false on time-out. */
    bool drain(int wait_ms = 20000);
    int failures() const { return failures_; }

  private:
    struct Step {
        Condition when;
        int wait_ms;
        std::function<bool()> act;
    };
    void push(Step step);
    void run();
    bool connect_socket(int *fd) const;
    bool send_text(const std::string &text);
    bool send_bytes(const void *data, size_t len);

    std::string path_;
    int image_fd_ = -1;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Step> steps_;
    bool quit_ = false;
    int pending_ = 0;
    std::atomic<int> failures_{0};
    std::thread thread_;
};

#endif
