/*
 * vuroprints: impressions of fingers on the simulated vuro2549 sensors.
 *
 * A finger is either synthetic (a master print made from a seed: silhouette,
 * orientation field with the singular points of its class, ridge-period map,
 * ridges grown by iterative space-variant Gabor filtering) or one of four real
 * sample prints. Each press of a finger on a sensor model places the sensor
 * window on the finger (shift, rotation), distorts the skin, varies the ridge
 * thickness and renders the grey levels with the sensor's noise. Everything is
 * deterministic: the same seed, finger, model, press index and kind give the
 * same bytes.
 *
 * Sensor models (USB product ids):
 *   0x2549  112 x 88, 8-bit, raw frame 9856 bytes, rows as they are
 *   0x2548   68 x 118, 8-bit, raw frame 8024 bytes, even/odd column halves per row
 *   0x2547   96 x 96, 12-bit ADC (the driver keeps the top 10 bits), raw frame
 *            13824 bytes, packed 12-bit sub-blocks
 */
#ifndef VUROPRINTS_PRINTS_H
#define VUROPRINTS_PRINTS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vuroprints
{

/* ---- sensor models and raw frames ---------------------------------------- */

struct SensorGeometry {
    int pid;            /* USB product id */
    int width;          /* columns */
    int height;         /* rows */
    int bits;           /* bits per sample the sensor delivers: 8 or 12 */
    int image_bits;     /* bits per sample of the driver's converted image: 8 or 10 */
    size_t frame_bytes; /* bytes of one raw frame */
};

/* Geometry of a sensor model; nullptr for an unknown product id. */
const SensorGeometry *sensor_geometry(int pid);
/* The three models, 0x2549, 0x2548, 0x2547. */
const std::vector<int> &sensor_models();

/* One capture at the sensor's native depth: samples row after row, 0..255 for
 * the 8-bit models, 0..4095 for the 12-bit model. */
struct Impression {
    int pid = 0;
    int width = 0;
    int height = 0;
    int bits = 8;
    std::vector<uint16_t> samples;
    /* Where the window lay on the finger's master print: centre (pixels of the
     * master) and rotation (degrees), before the skin distortion. */
    float centre_x = 0;
    float centre_y = 0;
    float angle_deg = 0;
};

/* Encodes an impression into its model's raw frame, byte for byte what the
 * sensor sends. `out` must hold frame_bytes; returns the bytes written, 0 when
 * the impression does not fit its model or out is too small. */
size_t encode_frame(const Impression &imp, uint8_t *out, size_t out_size);
std::vector<uint8_t> encode_frame(const Impression &imp);

/* The image the driver's conversion makes of the frame: 8-bit samples, or the
 * top 10 bits of the 12-bit samples. */
std::vector<uint16_t> driver_view(const Impression &imp);

/* ---- settings --------------------------------------------------------------- */

/* Where the sensor window lands on the finger in one press. Shifts are the
 * standard deviation of the window centre from the finger's centre of
 * placement; rotation is uniform in +-rotation_deg. */
struct Placement {
    double shift_x_mm = 1.4;
    double shift_y_mm = 1.7;
    double rotation_deg = 20.0;
};

/* Per-press variation. Between enrollment captures the driver asks the user
 * only to press and lift again, not to move the finger, so by default an
 * enrollment press lands like any other; a wider enrollment placement models
 * users who move the finger around. On the small sample prints the shifts
 * are halved. The window always stays on the master. */
struct PressSettings {
    Placement enroll{1.4, 1.7, 20.0};
    Placement probe{1.4, 1.7, 20.0};
    /* Skin distortion: displacement of the skin outside the contact region
     * (standard deviation, pixels) and its rotation (degrees). */
    double distortion_px = 4.0;
    double distortion_deg = 2.0;
    /* Ridge thickness: the ridge threshold moves uniformly within +-thickness
     * (ridge field units), thin and dry to thick and wet. */
    double thickness = 0.35;
    /* Standard deviation of the per-pixel noise, grey levels of 255, range. */
    double noise_min = 4.0;
    double noise_max = 12.0;
    /* Share of presses with dry-skin breaks in the ridges. */
    double dry_share = 0.3;
};

/* A synthetic finger's pattern class. */
enum class FingerClass { Arch, TentedArch, LeftLoop, RightLoop, Whorl, Real };
const char *finger_class_name(FingerClass c);

enum class PressKind { Enroll, Probe };

/* ---- fingers --------------------------------------------------------------- */

/* Finger ids: 0, 1, 2, ... are synthetic fingers; kRealFingerBase + 0..3 are
 * the four sample prints (arch, loop-right, tented_arch, whorl). */
constexpr int kRealFingerBase = 1000000;
constexpr int kRealFingerCount = 4;
const char *real_finger_name(int index);
/* Finger id for a name: "arch" etc. for the sample prints, a number for a
 * synthetic finger; -1 when the name is neither. */
int finger_id_by_name(const std::string &name);
std::string finger_name(int finger_id);

/* A master print: a ridge field in -1..1 (ridges positive) with its finger
 * silhouette (0..1) on a 500 dpi pixel grid. */
struct Master {
    int width = 0;
    int height = 0;
    FingerClass cls = FingerClass::Arch;
    float centre_x = 0; /* usual centre of a press */
    float centre_y = 0;
    std::vector<float> field;
    std::vector<float> mask;
    /* Singular points, pixels: cores then deltas. */
    std::vector<std::pair<float, float>> cores;
    std::vector<std::pair<float, float>> deltas;
};

/* Makes the master print of a synthetic finger from a seed (not cached). */
Master make_master(uint64_t seed);
/* Minutiae of a master inside the finger, away from its border: ridge endings
 * and bifurcations of the thinned ridge pattern, and the area counted. */
struct MinutiaeCount {
    int endings = 0;
    int bifurcations = 0;
    double area_mm2 = 0;
};
MinutiaeCount count_minutiae(const Master &m);

/* Loads a sample print (binary PGM) as a master print; throws std::runtime_error
 * when the file cannot be read. */
Master load_real_master(const std::string &pgm_path);

/* Default folder of the sample prints: $VURO_PRINTS_DIR when set; else the
 * installed folder beside the running program (<bindir>/../share/vurosfm03/prints,
 * so that a tree installed or unpacked under any prefix finds its own); else
 * the source tree's, for programs run from the build tree; else the folder of
 * the configured installation prefix. */
std::string default_prints_dir();

/* A set of fingers made from one seed, with the masters cached. Thread-safe:
 * presses of any fingers may be made from several threads at once. */
class FingerBank
{
  public:
    explicit FingerBank(uint64_t seed = 1, PressSettings settings = PressSettings(),
                        std::string prints_dir = default_prints_dir());

    /* At most this many masters stay cached (about 0.85 MB each); the oldest
     * is dropped first. */
    static constexpr size_t kCacheLimit = 64;

    const PressSettings &settings() const { return settings_; }
    uint64_t seed() const { return seed_; }

    /* The finger's master, made on first use. Throws std::invalid_argument for
     * an unknown finger id, std::runtime_error when a sample print is missing. */
    std::shared_ptr<const Master> master(int finger_id);

    /* Press `press_index` of a finger on model `pid`. */
    Impression press(int pid, int finger_id, int press_index, PressKind kind);
    /* Its raw frame as the sensor sends it. */
    std::vector<uint8_t> make_frame(int pid, int finger_id, int press_index, PressKind kind);
    /* The image of the sensor's geometry the driver hands to the algorithm
     * library: 0..255, or 0..1023 for 0x2547. */
    std::vector<uint16_t> make_image(int pid, int finger_id, int press_index, PressKind kind);

  private:
    uint64_t seed_;
    PressSettings settings_;
    std::string prints_dir_;
    std::mutex mutex_;
    std::map<int, std::shared_ptr<const Master>> masters_;
    std::deque<int> made_order_;
};

/* A press of a master on a model, from a press seed. `sensor_seed` fixes the
 * sensor's own pattern (per-pixel offset and gain of the 12-bit model). */
Impression press_master(const Master &m, int pid, uint64_t press_seed, uint64_t sensor_seed,
                        const Placement &placement, const PressSettings &settings);

/* Process-wide bank with seed 1 and default settings, for callers that just
 * need frames (the simulated sensor, the evaluation). */
FingerBank &default_bank();
std::vector<uint8_t> make_frame(int pid, int finger_id, int press_index, PressKind kind);
std::vector<uint16_t> make_image(int pid, int finger_id, int press_index, PressKind kind);

/* ---- files ----------------------------------------------------------------- */

/* Writes a greyscale PNG, 8-bit (bits 8) or 16-bit (bits 10 or 12: the
 * samples scaled to the full 16-bit range). Returns false on error. */
bool write_png(const std::string &path, const uint16_t *samples, int width, int height, int bits);

/* Data set: for each of `fingers` finger ids and `presses` presses, writes
 * <dir>/f<finger>_<press>.png and .raw (the raw frame), and <dir>/index.txt.
 * Presses 0 .. enroll_presses-1 are enrollment presses, the rest probes.
 * Returns false on error (message in *error). */
struct DataSetSpec {
    int pid = 0x2549;
    std::vector<int> finger_ids;
    int presses = 8;
    int enroll_presses = 0;
    bool png = true;
    bool raw = true;
};
bool write_data_set(FingerBank &bank, const DataSetSpec &spec, const std::string &dir,
                    std::string *error);

/* A contact sheet: one row per finger, `presses` presses across, as 8-bit
 * PNG with a gap between tiles. */
bool write_sheet(FingerBank &bank, int pid, const std::vector<int> &finger_ids, int presses,
                 PressKind kind, const std::string &path, std::string *error);
/* The same sheet labelled: `svg_path` is an SVG that shows the PNG sheet written
 * beside it (the same name ending in .png), enlarged, with a title naming the
 * model and its image, the press numbers over the columns and each row's finger
 * (name and class) at its left. */
bool write_labelled_sheet(FingerBank &bank, int pid, const std::vector<int> &finger_ids,
                          int presses, PressKind kind, const std::string &svg_path,
                          std::string *error);

} // namespace vuroprints

#endif
