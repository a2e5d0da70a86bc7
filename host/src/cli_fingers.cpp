/*
 * Finger names and the index names the driver module can store (see
 * cli_fingers.h). The module keeps a finger as
 *   /var/lib/biometric-auth/<uid>/vuro2549/FingerPrintMinutiae_<uid>_<index>_<name>.Data
 * and builds that path in a buffer of 256 bytes.
 */
#include "cli_fingers.h"

#include <stdio.h>

#include "cli.h"

namespace
{

// Lookups hand out pointers into this table, and messages list the names in its order.
const FingerName kFingers[] = {
    {"left-thumb", 1},           {"left-index-finger", 2},   {"left-middle-finger", 3},
    {"left-ring-finger", 4},     {"left-little-finger", 5},  {"right-thumb", 6},
    {"right-index-finger", 7},   {"right-middle-finger", 8}, {"right-ring-finger", 9},
    {"right-little-finger", 10},
};

const char kTemplateRoot[] = "/var/lib/biometric-auth/";
const char kTemplateDir[] = "vuro2549"; /* every model's templates live here */
const char kTemplatePrefix[] = "FingerPrintMinutiae_";
// The 256-byte buffer less one byte for the terminating NUL.
constexpr size_t kMaxTemplatePath = 255;

} // namespace

// The match is exact and case-sensitive; the result points into the static table, so callers must
// not free it.
const FingerName *cli_finger_by_name(const std::string &name)
{
    for (const FingerName &finger : kFingers)
        if (name == finger.name)
            return &finger;
    return nullptr;
}

std::string cli_finger_names()
{
    std::string names;
    // The separator is empty only while nothing has been added, so the list neither starts nor
    // ends with a comma.
    for (const FingerName &finger : kFingers)
        names += (names.empty() ? "" : ", ") + std::string(finger.name);
    return names;
}

bool cli_check_index_name(int uid, int index, const std::string &name)
{
    if (name.empty()) {
        cli_error("%s", _("--name: the finger's name must not be empty"));
        return false;
    }
    // A slash would split the file name into a further directory level.
    if (name.find('/') != std::string::npos) {
        cli_error(_("--name: \"%s\" cannot contain \"/\""), name.c_str());
        return false;
    }
    // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and count
    // as control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) {
            cli_error("%s", _("--name: the finger's name cannot contain control characters"));
            return false;
        }
    // For uid 1000 and index 1 the fixed parts take 70 bytes, which leaves 185 for the name.
    std::string path = std::string(kTemplateRoot) + std::to_string(uid) + "/" + kTemplateDir + "/" +
                       kTemplatePrefix + std::to_string(uid) + "_" + std::to_string(index) + "_" +
                       name + ".Data";
    if (path.size() > kMaxTemplatePath) {
        cli_error(_("--name: the name is too long: the template file path would have %zu "
                    "characters (at most %zu)"),
                  path.size(), kMaxTemplatePath);
        return false;
    }
    return true;
}
