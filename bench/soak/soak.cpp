/*
 * Soak: N random operations in one process, through the host library and the
 * built module, against one simulated sensor: enroll, verify and identify an
 * enrolled finger, verify a foreign finger, stop a waiting verify, clean one
 * finger, and unplug the sensor during a verify and plug it in again.
 *
 * Reports hangs (an operation that does not end in time; the run stops
 * there), crashes (the soak runs in a child process; a signal ends it),
 * missed matches of enrolled fingers (five presses without a match), foreign
 * fingers accepted, wrong codes, orphans (a template file without its record
 * or the reverse, checked after every operation), and open descriptors and
 * resident memory at the start, after warm-up and at the end.
 *
 * Usage (inside tests/support/isolate --umockdev, see the soak target):
 *   soak [operations=1000] [model=2549] [seed=1]
 */
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <glib.h>
#include <libusb.h>
#include <sqlite3.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <vuroprints/prints.h>
#include <vurosim/usbsim.h>

#include "biometric_host.h"

namespace
{

using ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kUid = 1000;
constexpr int kSlots = 5;
constexpr int kEnrollPresses = 30;
constexpr int kAttempts = 5;
constexpr int kForeignFinger = 40; /* the first of kForeignCount foreign fingers */
constexpr int kForeignCount = 21;
static_assert(kSlots + kForeignCount <= int(vuroprints::FingerBank::kCacheLimit),
              "every finger the soak presses stays in the impression bank");
constexpr ms kOperationBound(60000);
const char kDir[] = "/var/lib/biometric-auth/1000/vuro2549";

enum OpKind { ENROLL, VERIFY, IDENTIFY, FOREIGN, STOP, CLEAN, REPLUG, KINDS };
const char *const kNames[KINDS] = {"enroll", "verify", "identify",         "foreign finger",
                                   "stop",   "clean",  "unplug and replug"};
/* Relative shares of the random choice. */
const int kWeights[KINDS] = {15, 25, 20, 10, 10, 10, 10};

/* Resident memory alone cannot tell a leak from memory the allocator keeps
 * for reuse: the heap figures say how much is handed out (in use) and how
 * much the allocator holds from the system in its arenas and mappings. */
struct Sample {
    int fds = 0;
    long rss_kb = 0;
    long heap_in_use_kb = 0;
    long heap_held_kb = 0;
};

long long heap_in_use()
{
    struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
}

Sample sample()
{
    Sample s;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            s.fds += e->d_name[0] != '.';
        closedir(d);
        s.fds--; /* the one opendir holds */
    }
    long pages = 0, resident = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    s.rss_kb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    struct mallinfo2 m = mallinfo2();
    s.heap_in_use_kb = static_cast<long>(heap_in_use() / 1024);
    s.heap_held_kb = static_cast<long>((m.arena + m.hblkhd) / 1024);
    return s;
}

struct Tally {
    int ops[KINDS] = {};
    /* Heap in use after each operation less before it, summed per kind once
     * warmed up: which operation keeps memory, if any (the simulator's and
     * the host's own threads allocate meanwhile too, so this is a guide). */
    bool warmed_up = false;
    long long heap_growth[KINDS] = {};
    int hangs = 0, missed = 0, foreign_accepted = 0, wrong_codes = 0, orphans = 0;
    int enroll_failed = 0;
};

class Soak
{
  public:
    Soak(uint16_t pid, unsigned seed) : pid_(pid), rng_(seed) {}

    bool start()
    {
        (void)libusb_get_version();
        bed_ = std::make_unique<vurosim::Testbed>();
        vurosim::SensorSpec spec;
        spec.pid = pid_;
        spec.packet_size = vurosim::model_packet_size(pid_);
        sensor_ = &bed_->add(spec);
        GKeyFile *conf = g_key_file_new();
        g_key_file_set_boolean(conf, "vuro2549", "Enable", TRUE);
        g_key_file_set_string(conf, "vuro2549", "Driver", VURO_MODULE_PATH);
        bio_host_set_config(conf);
        g_key_file_unref(conf);
        bio_host_set_db_path("/var/lib/biometric-auth/soak.db");
        bio_set_print_level(BIO_PRINT_LEVEL_ERROR);
        char err[512] = "";
        dev_ = bio_host_load_device("vuro2549", err, sizeof err);
        if (!dev_) {
            fprintf(stderr, "soak: %s\n", err);
            return false;
        }
        make_masters();
        return bio_ops_driver_init(dev_) == 0 && bio_ops_discover(dev_) == 1 &&
               bio_ops_open(dev_) == 0;
    }

    /* One random operation; false when it hung (the run ends there). */
    bool step(Tally &t)
    {
        OpKind k = choose();
        t.ops[k]++;
        const long long heap_before = heap_in_use();
        bool ok = run(k, t);
        if (t.warmed_up)
            t.heap_growth[k] += heap_in_use() - heap_before;
        if (ok && !files_and_records_agree())
            t.orphans++;
        return ok;
    }

  private:
    OpKind choose()
    {
        int total = 0;
        for (int w : kWeights)
            total += w;
        int r = std::uniform_int_distribution<int>(0, total - 1)(rng_);
        int k = 0;
        while (r >= kWeights[k])
            r -= kWeights[k++];
        OpKind kind = OpKind(k);
        if (enrolled_.empty() && (kind == VERIFY || kind == IDENTIFY || kind == CLEAN))
            return ENROLL;
        if (enrolled_.size() == kSlots && kind == ENROLL)
            return CLEAN;
        return kind;
    }

    int random_enrolled()
    {
        auto it = enrolled_.begin();
        std::advance(it, std::uniform_int_distribution<int>(0, int(enrolled_.size()) - 1)(rng_));
        return *it;
    }

    static int finger_of(int slot) { return 2 + slot; }

    /* The impression bank keeps the master of every finger it has pressed
     * (0.85 MB each, up to 64). Those are the soak's own, not the system's:
     * made before the first sample, so that the memory figures show what the
     * module, the host and the simulator keep. */
    static void make_masters()
    {
        for (int slot = 1; slot <= kSlots; slot++)
            (void)vuroprints::default_bank().master(finger_of(slot));
        for (int f = kForeignFinger; f <= kForeignFinger + kForeignCount - 1; f++)
            (void)vuroprints::default_bank().master(f);
    }

    void press(int finger, int count, bool enroll)
    {
        for (int i = 0; i < count; i++) {
            vurosim::Press p;
            p.delay = ms(30);
            p.frame = vuroprints::make_frame(pid_, finger, presses_++,
                                             enroll ? vuroprints::PressKind::Enroll
                                                    : vuroprints::PressKind::Probe);
            sensor_->press(p);
        }
    }

    /* Runs `fn` on an operation thread; -1000 when it did not end in time. */
    template <typename Fn> int bounded(Fn fn, bool *hung)
    {
        auto f = std::async(std::launch::async, fn);
        if (f.wait_for(kOperationBound) != std::future_status::ready) {
            *hung = true;
            bio_ops_stop_by_user(dev_, 0);
            /* The future's destructor would wait for it: leave it running. */
            new std::future<int>(std::move(f));
            return -1000;
        }
        return f.get();
    }

    bool wait_armed(uint64_t more)
    {
        uint64_t target = sensor_->counters().arms + more;
        return sensor_->wait_for([target](const vurosim::Counters &c) { return c.arms >= target; },
                                 ms(10000));
    }

    bool run(OpKind k, Tally &t)
    {
        bool hung = false;
        const int wrong_before = t.wrong_codes;
        auto t0 = Clock::now();
        switch (k) {
        case ENROLL: {
            int slot = 1;
            while (enrolled_.count(slot))
                slot++;
            press(finger_of(slot), kEnrollPresses, true);
            bounded([&] { return bio_ops_enroll(dev_, kUid, slot, name_of(slot).c_str()); }, &hung);
            sensor_->clear_presses();
            if (bio_get_ops_result(dev_) == OPS_ENROLL_SUCCESS)
                enrolled_.insert(slot);
            else if (bio_get_ops_result(dev_) == OPS_ENROLL_FAIL)
                t.enroll_failed++; /* ten presses in a row that did not merge */
            else
                t.wrong_codes++;
            break;
        }
        case VERIFY:
        case IDENTIFY: {
            int slot = random_enrolled();
            int want = k == VERIFY ? OPS_VERIFY_MATCH : OPS_IDENTIFY_MATCH;
            bool matched = false;
            for (int a = 0; a < kAttempts && !matched && !hung; a++) {
                press(finger_of(slot), 1, false);
                if (k == VERIFY)
                    bounded([&] { return bio_ops_verify(dev_, kUid, slot); }, &hung);
                else
                    bounded([&] { return bio_ops_identify(dev_, kUid, 0, -1); }, &hung);
                matched = bio_get_ops_result(dev_) == want;
            }
            t.missed += !matched && !hung;
            break;
        }
        case FOREIGN:
            press(kForeignFinger + std::uniform_int_distribution<int>(0, kForeignCount - 1)(rng_),
                  1, false);
            bounded([&] { return bio_ops_verify(dev_, kUid, 0); }, &hung);
            t.foreign_accepted += bio_get_ops_result(dev_) == OPS_VERIFY_MATCH;
            break;
        case STOP: {
            auto f = std::async(std::launch::async, [&] { return bio_ops_verify(dev_, kUid, 0); });
            wait_armed(1);
            bio_ops_stop_by_user(dev_, 0);
            hung = f.wait_for(kOperationBound) != std::future_status::ready;
            if (hung)
                new std::future<int>(std::move(f));
            else if (bio_get_ops_result(dev_) != OPS_VERIFY_STOP_BY_USER)
                t.wrong_codes++;
            break;
        }
        case CLEAN: {
            int slot = random_enrolled();
            bounded([&] { return bio_ops_clean(dev_, kUid, slot, slot); }, &hung);
            if (bio_get_ops_result(dev_) == OPS_CLEAN_SUCCESS)
                enrolled_.erase(slot);
            else
                t.wrong_codes++;
            break;
        }
        case REPLUG: {
            auto f = std::async(std::launch::async, [&] { return bio_ops_verify(dev_, kUid, 0); });
            wait_armed(1);
            sensor_->unplug();
            /* The host's hot-plug handling: a discovery while the verify runs. */
            bio_ops_discover(dev_);
            hung = f.wait_for(kOperationBound) != std::future_status::ready;
            if (hung)
                new std::future<int>(std::move(f));
            else if (bio_get_ops_result(dev_) != OPS_VERIFY_ERROR &&
                     bio_get_ops_result(dev_) != OPS_VERIFY_TIMEOUT)
                t.wrong_codes++; /* removed (discovery first) or failed arming frame */
            if (t.wrong_codes != wrong_before)
                fprintf(stderr, "soak: verify without its sensor ended with result %d\n",
                        bio_get_ops_result(dev_));
            sensor_->plug();
            if (bio_ops_discover(dev_) != 1 || bio_ops_open(dev_) != 0) {
                fprintf(stderr, "soak: the sensor plugged in again cannot be opened\n");
                t.wrong_codes++;
            }
            break;
        }
        default:
            break;
        }
        sensor_->clear_presses();
        sensor_->clear_out_log(); /* the simulator's record of frames: not needed here */
        if (t.wrong_codes != wrong_before && k != REPLUG)
            fprintf(stderr, "soak: %s ended with result %d\n", kNames[k], bio_get_ops_result(dev_));
        if (getenv("SOAK_VERBOSE"))
            fprintf(stderr, "soak: %s %.2f s\n", kNames[k],
                    std::chrono::duration<double>(Clock::now() - t0).count());
        if (hung) {
            t.hangs++;
            fprintf(stderr, "soak: %s did not end within %lld ms\n", kNames[k],
                    static_cast<long long>(kOperationBound.count()));
        }
        return !hung;
    }

    static std::string name_of(int slot) { return "finger" + std::to_string(slot); }

    bool files_and_records_agree()
    {
        std::set<std::string> files, wanted;
        if (DIR *d = opendir(kDir)) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    files.insert(e->d_name);
            closedir(d);
        }
        sqlite3 *db = bio_sto_connect_db();
        feature_info *list = bio_sto_get_feature_info(db, kUid, 0, "vuro2549", 0, -1);
        for (feature_info *f = list; f; f = f->next)
            wanted.insert("FingerPrintMinutiae_" + std::to_string(kUid) + "_" +
                          std::to_string(f->index) + "_" + f->index_name + ".Data");
        bio_sto_free_feature_info_list(list);
        bio_sto_disconnect_db(db);
        return files == wanted;
    }

    uint16_t pid_;
    std::mt19937 rng_;
    std::unique_ptr<vurosim::Testbed> bed_;
    vurosim::Sensor *sensor_ = nullptr;
    bio_dev *dev_ = nullptr;
    std::set<int> enrolled_;
    int presses_ = 0;
};

/* In an AddressSanitizer build: memory that nothing points to any more, with
 * the stack of its allocation (the soak ends with _exit, which skips the
 * check at exit). Memory that stays reachable, such as a growing cache,
 * shows in the heap figures instead. */
bool leaks_found()
{
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() != 0;
#else
    return false;
#endif
}

void print_sample(const char *when, const Sample &s)
{
    printf("%-16s descriptors %4d   resident memory %7ld kB   heap in use %7ld kB, held %7ld kB\n",
           when, s.fds, s.rss_kb, s.heap_in_use_kb, s.heap_held_kb);
}

int soak(int operations, uint16_t pid, unsigned seed)
{
    Soak s(pid, seed);
    if (!s.start()) {
        fprintf(stderr, "soak: the simulated sensor could not be opened\n");
        return 2;
    }
    Tally t;
    const int warm_up = std::max(1, operations / 10);
    Sample at_start = sample(), after_warm_up;
    auto t0 = Clock::now();
    int done = 0;
    for (; done < operations; done++) {
        if (done == warm_up) {
            after_warm_up = sample();
            t.warmed_up = true;
        }
        if (!s.step(t))
            break;
        if ((done + 1) % 100 == 0) {
            printf("... %d operations\n", done + 1);
            fflush(stdout);
        }
    }
    Sample at_end = sample();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    printf("model %04x, seed %u: %d operations in %.0f s\n", pid, seed, done, secs);
    printf("  %-18s %5s   %s\n", "operation", "count", "heap kept after warm-up");
    for (int k = 0; k < KINDS; k++)
        printf("  %-18s %5d   %+8.1f kB\n", kNames[k], t.ops[k], t.heap_growth[k] / 1024.0);
    printf("hangs %d, missed matches %d, foreign fingers accepted %d, wrong codes %d, orphans %d\n",
           t.hangs, t.missed, t.foreign_accepted, t.wrong_codes, t.orphans);
    printf("enrollments that failed (ten presses in a row did not merge) %d\n", t.enroll_failed);
    print_sample("at the start", at_start);
    if (done > warm_up)
        print_sample("after warm-up", after_warm_up);
    print_sample("at the end", at_end);
    fflush(stdout);
    bool bad = t.hangs || t.missed || t.foreign_accepted || t.wrong_codes || t.orphans;
    bad |= leaks_found();
    /* Threads of a hung operation may still run: end without unloading. */
    _exit(bad ? 1 : 0);
}

} // namespace

int main(int argc, char **argv)
{
    vurosim::reexec_with_preload(argv);
    if (!getenv("VURO_ISOLATED")) {
        fprintf(stderr, "soak: run it inside tests/support/isolate --umockdev (the soak target)\n");
        return 2;
    }
    int operations = argc > 1 ? atoi(argv[1]) : 1000;
    uint16_t pid = argc > 2 ? static_cast<uint16_t>(strtol(argv[2], nullptr, 16)) : 0x2549;
    unsigned seed = argc > 3 ? static_cast<unsigned>(atoi(argv[3])) : 1;
    if (operations < 1 || vurosim::frame_size(pid) == 0) {
        fprintf(stderr, "usage: %s [operations] [model 2549|2547|2548] [seed]\n", argv[0]);
        return 2;
    }
    fflush(stdout);
    pid_t child = fork();
    if (child == 0)
        return soak(operations, pid, seed);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        printf("crashes 1: the soak ended with signal %d (%s)\n", WTERMSIG(status),
               strsignal(WTERMSIG(status)));
        return 1;
    }
    printf("crashes 0\n");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
