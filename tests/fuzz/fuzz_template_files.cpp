/*
 * The driver's template files as it finds them in a user's directory: the
 * input is split at each "\n--file--\n" into up to four files (the template
 * bytes, then the 4-byte renewal count; any length), each written under the
 * template root where a host record names it, then read back with
 * ReadFromMinutiaeFile and scanned by both matching scans with the first
 * capture of the first file's template as the fresh capture (so that a scan
 * may match and renew; the whole file when it does not decode). The first
 * byte chooses whether the checksum of each template is made right first
 * (odd) or left as it came (even).
 *
 * The template root is a fixed path: the target runs only inside
 * tests/support/isolate (a private mount namespace).
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "biometric_host.h"
#include "biometric_storage.h"
#include "template_probe.h"
#include "template_seal.h"
#include "vrcapture.h"
#include "vrmatch.h"
#include "vrtemplate.h"

namespace
{

const char kSeparator[] = "\n--file--\n";
constexpr int kUid = 4242;
constexpr size_t kMaxFiles = 4;

std::string user_dir()
{
    return std::string(VR_TEMPLATE_ROOT) + std::to_string(kUid) + "/" + m_fileName + "/";
}

std::vector<std::string> split(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts;
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    while (parts.size() + 1 < kMaxFiles) {
        const char *sep =
            static_cast<const char *>(memmem(p, end - p, kSeparator, sizeof kSeparator - 1));
        if (!sep)
            break;
        parts.emplace_back(p, sep);
        p = sep + sizeof kSeparator - 1;
    }
    parts.emplace_back(p, end);
    return parts;
}

void remove_all(const std::string &dir)
{
    for (size_t i = 1; i <= kMaxFiles; i++) {
        std::string path =
            dir + VR_TEMPLATE_PREFIX + std::to_string(kUid) + "_" + std::to_string(i) + "_f.Data";
        unlink(path.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!getenv("VURO_ISOLATED")) {
        fprintf(stderr, "run this target inside tests/support/isolate\n");
        exit(2);
    }
    mkdir(VR_TEMPLATE_ROOT, 0700);
    mkdir((std::string(VR_TEMPLATE_ROOT) + std::to_string(kUid)).c_str(), 0700);
    mkdir(user_dir().c_str(), 0700);
    /* The records that name the files (the scans pass over files without one). */
    bio_host_set_db_path(VR_TEMPLATE_ROOT "fuzz.db");
    sqlite3 *db = bio_sto_connect_db();
    for (size_t i = 1; i <= kMaxFiles && db; i++) {
        feature_info *f = bio_sto_new_feature_info(kUid, BioT_FingerPrint, "vuro2549", int(i), "f");
        f->sample = bio_sto_new_feature_sample(1, "vuro2549tpl");
        bio_sto_set_feature_info(db, f);
        bio_sto_free_feature_info_list(f);
    }
    bio_sto_disconnect_db(db);
    /* The scans warn about every file they pass over: keep the output quiet. */
    bio_set_print_level(BIO_PRINT_LEVEL_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const bool seal = data[0] & 1;
    const std::string dir = user_dir();
    remove_all(dir);
    std::vector<std::string> files = split(data + 1, size - 1);
    static unsigned char sealed[fuzz::kTemplateBytes];
    for (size_t i = 0; i < files.size(); i++) {
        std::string bytes = files[i];
        if (seal) {
            fuzz::seal_template(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
                                sealed);
            size_t keep = bytes.size() < fuzz::kTemplateBytes ? bytes.size() : fuzz::kTemplateBytes;
            bytes.replace(0, keep, reinterpret_cast<const char *>(sealed), keep);
        }
        std::string path = dir + VR_TEMPLATE_PREFIX + std::to_string(kUid) + "_" +
                           std::to_string(i + 1) + "_f.Data";
        FILE *f = fopen(path.c_str(), "wb");
        if (!f)
            abort();
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        unsigned int count = 0;
        ReadFromMinutiaeFile(path.c_str(), opFeatureOut, &count);
        if (i == 0 && !fuzz::one_capture_probe(opFeatureOut, 0, opFeature))
            memcpy(opFeature, opFeatureOut, fuzz::kTemplateBytes);
    }
    FingerPrintVerifyMatchScore(kUid, 1);
    FingerPrintMatchScore(kUid);
    return 0;
}
