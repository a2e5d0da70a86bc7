/*
 * Writes the seed corpora of the fuzz targets from the project's own data:
 * frames of simulated presses of each model, the templates the driver makes
 * of them (one capture, and three merged), template files, a host
 * configuration with a key file, and stored prints of both libfprint kinds.
 * Usage: fuzz_make_seeds CORPUS_DIR   (writes CORPUS_DIR/<target>/seed-*)
 * The corpora in the repository were made with it; run it again only when a
 * format changes, then commit what it wrote.
 */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <glib.h>

#include <string>
#include <vector>

#include <vuroprints/prints.h>

#include "PVAlgDll.h"
#include "aes_128_cfb.h"
#include "biometric_host.h"
#include "vr2549.h"
#include "vrfeature.h"

namespace
{

using Bytes = std::vector<uint8_t>;

std::string g_root;

void put(const std::string &target, const std::string &name, const Bytes &bytes,
         bool trim = false)
{
    std::string dir = g_root + "/" + target;
    mkdir(dir.c_str(), 0755);
    /* Trailing zero bytes of a template add nothing: the targets zero-fill
     * their template buffers. */
    size_t len = bytes.size();
    while (trim && len > 0 && bytes[len - 1] == 0)
        len--;
    FILE *f = fopen((dir + "/seed-" + name).c_str(), "wb");
    if (!f) {
        perror(dir.c_str());
        exit(1);
    }
    fwrite(bytes.data(), 1, len, f);
    fclose(f);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

/* The template the driver makes of press `press` of finger 3. */
Bytes capture_template(int pid, int press)
{
    m_dev_type = pid;
    Bytes frame = vuroprints::make_frame(pid, 3, press, vuroprints::PressKind::Enroll);
    Bytes feature(28000);
    int count[10];
    if (CreateFingerPrintMinutiae(frame.data(), feature.data(), count) != 1) {
        fprintf(stderr, "no template of press %d on %04x\n", press, pid);
        exit(1);
    }
    return feature;
}

/* The first `n` captures of enrollment presses that merge, merged as an
 * enrollment merges them (a press that does not merge is passed over). */
Bytes merged_template(int pid, int n)
{
    Bytes acc = capture_template(pid, 0);
    int merged = 1;
    for (int i = 1; merged < n && i < 30; i++) {
        Bytes next = capture_template(pid, i);
        Bytes out(28000);
        unsigned short pnt = 0, w = 0, h = 0;
        if (Plenvo_MergeFeature(acc.data(), next.data(), out.data(), &pnt, &w, &h) == 0) {
            acc = out;
            merged++;
        }
    }
    if (merged < n) {
        fprintf(stderr, "only %d captures merged on %04x\n", merged, pid);
        exit(1);
    }
    return acc;
}

Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

/* "FP3" and the print record libfprint 2 serialises. */
Bytes print_record(GVariant *value)
{
    g_variant_ref_sink(value);
    Bytes aligned(g_variant_get_size(value) + 8);
    g_variant_store(value, aligned.data());
    Bytes out(3 + g_variant_get_size(value));
    memcpy(out.data(), "FP3", 3);
    memcpy(out.data() + 3, aligned.data(), g_variant_get_size(value));
    g_variant_unref(value);
    return out;
}

GVariant *nbis_record()
{
    GVariantBuilder tables;
    g_variant_builder_init(&tables, G_VARIANT_TYPE("a(aiaiai)"));
    const gint32 x[] = {10, 40, 77, 91}, y[] = {12, 55, 30, 80}, t[] = {0, 90, 180, 270};
    g_variant_builder_add_value(
        &tables, g_variant_new("(@ai@ai@ai)",
                               g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, x, 4, 4),
                               g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, y, 4, 4),
                               g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, t, 4, 4)));
    return g_variant_new("(issbymsmsia{sv}v)", 2, "virtual_image", "0", FALSE, 7, "user", nullptr,
                         739967, nullptr,
                         g_variant_new("(@a(aiaiai))", g_variant_builder_end(&tables)));
}

GVariant *raw_record()
{
    return g_variant_new("(issbymsmsia{sv}v)", 1, "virtual_device_storage", "0", FALSE, 0,
                         nullptr, nullptr, G_MININT32, nullptr,
                         g_variant_new_variant(g_variant_new_string("finger-a")));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    mkdir(g_root.c_str(), 0755);
    bio_set_print_level(BIO_PRINT_LEVEL_ERROR);

    const struct {
        int pid;
        const char *name;
    } models[] = {{0x2549, "2549"}, {0x2547, "2547"}, {0x2548, "2548"}};
    for (int m = 0; m < 3; m++) {
        const std::string name = models[m].name;
        Bytes frame = vuroprints::make_frame(models[m].pid, 3, 0, vuroprints::PressKind::Probe);
        put("fuzz_frame_conversion", name, cat({{uint8_t(m)}, frame}));
        Bytes one = capture_template(models[m].pid, 0);
        Bytes three = merged_template(models[m].pid, 3);
        put("fuzz_template_decode", name + "-one", one, true);
        put("fuzz_template_decode", name + "-merged", three, true);
        put("fuzz_template_match", name + "-merged", three, true);
        Bytes file = cat({three, le32(7)});
        put("fuzz_template_files", name + "-one-file", cat({{1}, file}));
        put("fuzz_template_files", name + "-two-files",
            cat({{1}, file, text("\n--file--\n"), cat({one, le32(0)})}));
    }
    put("fuzz_template_files", "short-file", cat({{0}, text("FingerPrint")}));

    const std::string conf = "[biohost]\nTimeoutMs=30000\nPrintLevel=3\n"
                             "Database=/tmp/vuro-fuzz.db\n\n"
                             "[vuro2549]\nEnable=true\n"
                             "Driver=/usr/lib/biometric-authentication/drivers/vurosfm03.so\n"
                             "Backend=community\n";
    put("fuzz_host_config", "with-key", text(conf + "\n--key--\nKeep this finger data secret.\n"));
    put("fuzz_host_config", "no-key-file", text(conf));
    put("fuzz_host_config", "key-setting",
        text(conf + "AESKey=/nonexistent/vuro2549.key\n\n[other]\nEnable=false\n"));

    Bytes nbis = print_record(nbis_record());
    Bytes raw = print_record(raw_record());
    put("fuzz_stored_print", "nbis", cat({{0}, nbis}));
    put("fuzz_stored_print", "raw", cat({{0}, raw}));
    Bytes enc(raw.size());
    community_internal_aes_encrypt(raw.data(), int(raw.size()), "fuzzing key text", enc.data());
    std::vector<char> b64(4 * ((enc.size() + 2) / 3) + 1);
    bio_base64_encode(enc.data(), b64.data(), int(enc.size()));
    put("fuzz_stored_print", "raw-text", cat({{1}, text(b64.data())}));
    printf("seeds written to %s\n", g_root.c_str());
    return 0;
}
