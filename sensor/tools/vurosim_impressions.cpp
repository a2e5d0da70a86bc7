// `vurosim impressions`: writes presses of simulated fingers to look at, as a
// data set (PNG and raw frames per press) or as one contact sheet.
//
//   vurosim impressions [options] DIR      data set in DIR
//   vurosim impressions --sheet FILE.png [options]
//   vurosim impressions --sheet FILE.svg [options]   labelled (the PNG beside it)
//
// argv[0] is the subcommand's own name; options follow.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "vuroprints/prints.h"

// Turns command-line options into a list of finger ids and has the vuroprints library write their
// presses as a labelled sheet, a plain sheet or a data set. parse fills the options and insists on
// exactly one destination, finger_list expands the choices into ids, and the entry point puts that
// list back into the spec before calling one writer. The exit status is 2 for a bad command line,
// 1 when a writer reports failure, 3 for a standard exception and 0 otherwise.
extern "C" int vurosim_impressions_main(int argc, char **argv);

namespace
{

const char kUsage[] =
    "usage: vurosim impressions [options] DIR\n"
    "       vurosim impressions --sheet FILE.png|FILE.svg [options]\n"
    "  (a sheet FILE.svg is labelled: title, press numbers, fingers; it shows\n"
    "   FILE.png, written beside it)\n"
    "  --model 2549|2548|2547  sensor model (default 2549)\n"
    "  --fingers N             synthetic fingers 0..N-1 (default 4 when no\n"
    "                          --finger or --real is given)\n"
    "  --finger NAME           this finger only (a number, or arch, loop-right,\n"
    "                          tented_arch, whorl); may be repeated\n"
    "  --real                  add the four sample prints\n"
    "  --presses M             presses per finger (default 8)\n"
    "  --enroll K              the first K presses are enrollment presses (default 0;\n"
    "                          on a sheet: K > 0 draws enrollment presses)\n"
    "  --seed S                seed of the finger bank (default 1)\n"
    "  --prints-dir DIR        folder of the sample prints\n"
    "  --no-png, --no-raw      leave out one kind of file\n";

struct Options {
    // Its finger_ids first hold only the fingers named by --finger; the entry point later replaces
    // them with the full list.
    vuroprints::DataSetSpec spec;
    int fingers = -1; /* default: 4, or none when --finger names some */
    bool real = false;
    unsigned long long seed = 1;
    std::string prints_dir = vuroprints::default_prints_dir();
    std::string sheet;
    std::string dir;
};

bool parse_model(const char *text, int *pid)
{
    // Base 16, because the model name is the product id in hex: "2549" becomes 0x2549. A model
    // without a known geometry is refused and leaves *pid as it was.
    long v = std::strtol(text, nullptr, 16);
    if (vuroprints::sensor_geometry(static_cast<int>(v)) == nullptr)
        return false;
    *pid = static_cast<int>(v);
    return true;
}

// Accepts 0 to max inclusive and writes *out only on success. A number too large for long comes
// back as LONG_MAX, which is above max, so errno need not be looked at.
bool parse_count(const char *text, int max, int *out)
{
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > max)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Returns false (after a message) on a bad command line.
bool parse(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        // The flags without a value come first, before the test for a following argument, so that
        // they may stand last. Each assignment changes its field only for its own flag: --real
        // leaves png and raw as they are.
        if (a == "--real" || a == "--no-png" || a == "--no-raw") {
            o->real |= a == "--real";
            o->spec.png &= a != "--no-png";
            o->spec.raw &= a != "--no-raw";
            continue;
        }
        // A word without leading dashes is the output folder; if several are given, the last one
        // wins.
        if (a.rfind("--", 0) != 0) {
            o->dir = a;
            continue;
        }
        if (next == nullptr) {
            std::fprintf(stderr, "%s needs a value\n%s", a.c_str(), kUsage);
            return false;
        }
        // Consumes the value for all the branches below, so a value may itself begin with dashes.
        i++;
        if (a == "--model")
            ok = parse_model(next, &o->spec.pid);
        else if (a == "--fingers")
            ok = parse_count(next, 100000, &o->fingers);
        else if (a == "--presses")
            ok = parse_count(next, 10000, &o->spec.presses);
        else if (a == "--enroll")
            ok = parse_count(next, 10000, &o->spec.enroll_presses);
        else if (a == "--seed")
            o->seed = std::strtoull(next, nullptr, 10);
        else if (a == "--prints-dir")
            o->prints_dir = next;
        else if (a == "--sheet")
            o->sheet = next;
        else if (a == "--finger") {
            int id = vuroprints::finger_id_by_name(next);
            ok = id >= 0;
            // An unknown name adds a negative id here, but parse then returns false and the list
            // is never used.
            o->spec.finger_ids.push_back(id);
        } else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "bad option %s %s\n%s", a.c_str(), next, kUsage);
            return false;
        }
    }
    // Equal means both or neither were given; exactly one of sheet and folder is required.
    if (o->sheet.empty() == o->dir.empty()) {
        std::fputs(kUsage, stderr);
        return false;
    }
    return true;
}

std::vector<int> finger_list(const Options &o)
{
    std::vector<int> ids = o.spec.finger_ids;
    // An explicit --fingers counts even when it is 0. Otherwise 4 fingers are used only if neither
    // --finger nor --real chose some: --real alone gives just the sample prints.
    const int synthetic = o.fingers >= 0 ? o.fingers : ids.empty() && !o.real ? 4 : 0;
    // Numbered fingers follow the named ones and duplicates stay: id 1 from --finger with
    // --fingers 2 gives 1, 0, 1.
    for (int f = 0; f < synthetic; f++)
        ids.push_back(f);
    if (o.real)
        for (int r = 0; r < vuroprints::kRealFingerCount; r++)
            ids.push_back(vuroprints::kRealFingerBase + r);
    return ids;
}

} // namespace

extern "C" int vurosim_impressions_main(int argc, char **argv)
{
    Options o;
    if (!parse(argc, argv, &o))
        return 2;
    try {
        vuroprints::FingerBank bank(o.seed, vuroprints::PressSettings(), o.prints_dir);
        o.spec.finger_ids = finger_list(o);
        std::string error;
        bool ok;
        // Used by the two sheet writers only, where a sheet shows a single kind of press. The data
        // set writer gets the whole spec, with the number of enrollment presses in it.
        const vuroprints::PressKind kind = o.spec.enroll_presses > 0 ? vuroprints::PressKind::Enroll
                                                                     : vuroprints::PressKind::Probe;
        // The length test comes first because size() - 4 would wrap around for a shorter name. It
        // also keeps an empty sheet, meaning a data set, out of this case.
        const bool labelled =
            o.sheet.size() > 4 && o.sheet.compare(o.sheet.size() - 4, 4, ".svg") == 0;
        if (labelled)
            ok = vuroprints::write_labelled_sheet(bank, o.spec.pid, o.spec.finger_ids,
                                                  o.spec.presses, kind, o.sheet, &error);
        else if (!o.sheet.empty())
            ok = vuroprints::write_sheet(bank, o.spec.pid, o.spec.finger_ids, o.spec.presses, kind,
                                         o.sheet, &error);
        else
            ok = vuroprints::write_data_set(bank, o.spec, o.dir, &error);
        if (!ok) {
            std::fprintf(stderr, "vurosim impressions: %s\n", error.c_str());
            return 1;
        }
    } catch (const std::exception &e) {
        /* Unreadable sample prints, no memory, ...: the program ends here. */
        std::fprintf(stderr, "vurosim impressions: %s\n", e.what());
        return 3;
    }
    return 0;
}
