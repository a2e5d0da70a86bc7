// Finger banks: masters made on first use and cached, presses derived from
// (bank seed, finger, model, press index, kind).
#include <cstdlib>
#include <stdexcept>

#include "random.h"
#include "vuroprints/prints.h"

namespace vuroprints
{

namespace
{

// Maps finger names to ids and back, and turns an id into a master, then a press, then a raw frame
// or an image. Ids in the range starting at kRealFingerBase stand for sample prints loaded from
// disk, ids below it for fingers generated from the bank seed. make_frame() and make_image() go
// through press(), which takes its master from a cache that threads can share; the map and its
// order queue change together under one mutex.
const char *const kRealNames[kRealFingerCount] = {"arch", "loop-right", "tented_arch", "whorl"};

bool is_real(int finger_id)
{
    return finger_id >= kRealFingerBase && finger_id < kRealFingerBase + kRealFingerCount;
}

} // namespace

const char *real_finger_name(int index)
{
    return index >= 0 && index < kRealFingerCount ? kRealNames[index] : nullptr;
}

int finger_id_by_name(const std::string &name)
{
    for (int i = 0; i < kRealFingerCount; i++)
        if (name == kRealNames[i])
            return kRealFingerBase + i;
    // After the sample names, one to six digits are accepted, so the largest value, 999999, fits
    // an int. Whether the id exists is left to master().
    if (name.empty() || name.size() > 6 ||
        name.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::atoi(name.c_str());
}

std::string finger_name(int finger_id)
{
    if (is_real(finger_id))
        return kRealNames[finger_id - kRealFingerBase];
    return std::to_string(finger_id);
}

FingerBank::FingerBank(uint64_t seed, PressSettings settings, std::string prints_dir)
    : seed_(seed), settings_(settings), prints_dir_(std::move(prints_dir))
{
}

// The shared pointer keeps a master alive for its caller even after the cache has dropped it.
std::shared_ptr<const Master> FingerBank::master(int finger_id)
{
    if (finger_id < 0 || (finger_id >= kRealFingerBase && !is_real(finger_id)))
        throw std::invalid_argument("unknown finger id " + std::to_string(finger_id));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = masters_.find(finger_id);
        if (it != masters_.end())
            return it->second;
    }
    // Made outside the lock so that several threads can make different
    // masters at once; a finger made twice is the same both times.
    std::shared_ptr<const Master> made;
    if (is_real(finger_id))
        made = std::make_shared<const Master>(
            load_real_master(prints_dir_ + "/" + kRealNames[finger_id - kRealFingerBase] + ".pgm"));
    else
        made = std::make_shared<const Master>(
            make_master(derive_seed({seed_, static_cast<uint64_t>(finger_id)})));
    std::lock_guard<std::mutex> lock(mutex_);
    // If another thread stored this finger meanwhile, emplace keeps that entry and it is the one
    // returned. Only a real insertion joins the queue, so a cached id stands there once.
    auto inserted = masters_.emplace(finger_id, made);
    std::shared_ptr<const Master> result = inserted.first->second;
    if (inserted.second) {
        made_order_.push_back(finger_id);
        // The oldest insertion goes first; a cache hit does not renew an entry.
        if (made_order_.size() > kCacheLimit) {
            masters_.erase(made_order_.front());
            made_order_.pop_front();
        }
    }
    return result;
}

Impression FingerBank::press(int pid, int finger_id, int press_index, PressKind kind)
{
    std::shared_ptr<const Master> m = master(finger_id);
    const bool enroll = kind == PressKind::Enroll;
    Placement placement = enroll ? settings_.enroll : settings_.probe;
    if (is_real(finger_id)) {
        // The sample prints are small: keep the window on the print.
        placement.shift_x_mm *= 0.5;
        placement.shift_y_mm *= 0.5;
    }
    // The last value keeps an enrollment press and a probe press with the same index apart.
    uint64_t press_seed =
        derive_seed({seed_, static_cast<uint64_t>(finger_id), static_cast<uint64_t>(pid),
                     static_cast<uint64_t>(press_index), enroll ? 1u : 2u});
    // Neither finger nor press index enters here, so presses on one model in the same bank share
    // this seed.
    uint64_t sensor_seed = derive_seed({seed_, static_cast<uint64_t>(pid), 0x73656e736f72ull});
    return press_master(*m, pid, press_seed, sensor_seed, placement, settings_);
}

std::vector<uint8_t> FingerBank::make_frame(int pid, int finger_id, int press_index, PressKind kind)
{
    return encode_frame(press(pid, finger_id, press_index, kind));
}

std::vector<uint16_t> FingerBank::make_image(int pid, int finger_id, int press_index,
                                             PressKind kind)
{
    return driver_view(press(pid, finger_id, press_index, kind));
}

FingerBank &default_bank()
{
    static FingerBank bank;
    return bank;
}

std::vector<uint8_t> make_frame(int pid, int finger_id, int press_index, PressKind kind)
{
    return default_bank().make_frame(pid, finger_id, press_index, kind);
}

std::vector<uint16_t> make_image(int pid, int finger_id, int press_index, PressKind kind)
{
    return default_bank().make_image(pid, finger_id, press_index, kind);
}

} // namespace vuroprints
