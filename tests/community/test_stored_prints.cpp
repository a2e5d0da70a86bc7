/*
 * Stored prints that are well-formed GVariant data of libfprint's print type
 * but carry a payload of another shape: each is left out of the gallery with
 * the other bad records, and nothing of the host process ends while the
 * back end rebuilds, lists, verifies and identifies around them.
 */
#include <string.h>

#include <glib.h>

#include "aes_128_cfb.h"
#include "backend_fixture.h"
#include "fprint0/fprint.h"

namespace
{

// First field of the stored tuple. The cases below pair this value with a payload that is itself a
// variant.
constexpr gint32 RAW = 1;
constexpr gint32 NBIS = 2;
// Marks a print without an enroll date. It is far below zero yet must be accepted, while another
// negative day such as -5 must be refused.
constexpr gint32 NO_DATE = G_MININT32;
// Counted in days from 1 January of year 1, as GLib's Julian days are.
constexpr gint32 A_DATE = 739967; /* 17 December 2026 */

// Builds the whole print tuple as a floating value. The two null strings become absent "ms" fields
// and the null for "a{sv}" an empty dictionary. The closing "v" boxes the payload, so a payload
// that is already a variant ends up boxed twice, which is what the accepted raw print looks like.
GVariant *record(gint32 type, guint8 finger, gint32 julian, GVariant *payload)
{
    return g_variant_new("(issbymsmsia{sv}v)", type, "virtual_device_storage", "0", FALSE, finger,
                         nullptr, nullptr, julian, nullptr, payload);
}

/* One NBIS minutiae table with columns of these lengths. */
GVariant *table(gsize x, gsize y, gsize theta)
{
    // Shared source for every column, so no column may be longer than 100000 entries. Being
    // static, its 400000 bytes stay off the stack.
    static const gint32 zeros[100000] = {};
    return g_variant_new("(@ai@ai@ai)",
                         g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, zeros, x, sizeof(gint32)),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, zeros, y, sizeof(gint32)),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, zeros, theta, sizeof(gint32)));
}

// Wraps one table in a list and the list in a tuple of one, the nesting that the accepted minutiae
// print uses.
GVariant *nbis(GVariant *one_table)
{
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(aiaiai)"));
    g_variant_builder_add_value(&list, one_table);
    return g_variant_new("(@a(aiaiai))", g_variant_builder_end(&list));
}

struct Malformed {
    const char *what;
    GVariant *value;
};

// The values are floating and serialise() consumes each of them, so a test calls this afresh and
// serialises each entry once.
std::vector<Malformed> malformed_prints()
{
    GVariantBuilder bare;
    g_variant_builder_init(&bare, G_VARIANT_TYPE("a(aiaiai)"));
    g_variant_builder_add_value(&bare, table(3, 3, 3));
    // Most rows have a wrong payload type. The short column has the right type but lengths 3, 2
    // and 3; the huge table has equal lengths but holds 3 x 100000 x 4 = 1200000 bytes. The last
    // three rows spoil one head field each: type 99, finger 200, day -5.
    return {
        {"minutiae payload is a string", record(NBIS, 1, A_DATE, g_variant_new_string("x"))},
        {"minutiae payload is a number", record(NBIS, 1, A_DATE, g_variant_new_int32(4))},
        {"minutiae payload is an empty tuple", record(NBIS, 1, A_DATE, g_variant_new("()"))},
        {"minutiae list not in its tuple", record(NBIS, 1, A_DATE, g_variant_builder_end(&bare))},
        {"minutiae tuple holds one column",
         record(NBIS, 1, A_DATE, g_variant_new_parsed("([1, 2],)"))},
        {"table of one column", record(NBIS, 1, A_DATE, g_variant_new_parsed("([([1, 2],)],)"))},
        {"table of two columns",
         record(NBIS, 1, A_DATE, g_variant_new_parsed("([([1, 2], [3, 4])],)"))},
        {"columns of bytes",
         record(NBIS, 1, A_DATE, g_variant_new_parsed("([([byte 1], [byte 2], [byte 3])],)"))},
        {"columns of strings",
         record(NBIS, 1, A_DATE, g_variant_new_parsed("([(['a'], ['b'], ['c'])],)"))},
        {"table with a field more",
         record(NBIS, 1, A_DATE, g_variant_new_parsed("([([1], [2], [3], 'x')],)"))},
        {"short column", record(NBIS, 1, A_DATE, nbis(table(3, 2, 3)))},
        {"huge table", record(NBIS, 1, A_DATE, nbis(table(100000, 100000, 100000)))},
        {"raw payload not a variant", record(RAW, 1, A_DATE, g_variant_new_string("finger-a"))},
        {"unknown print type", record(99, 1, A_DATE, g_variant_new_variant(g_variant_new_string("a")))},
        {"finger out of range", record(RAW, 200, A_DATE, g_variant_new_variant(g_variant_new_string("a")))},
        {"enroll date out of range", record(RAW, 1, -5, g_variant_new_variant(g_variant_new_string("a")))},
    };
}

/* "FP3", then the value, as libfprint serialises a print. */
std::vector<unsigned char> serialise(GVariant *value)
{
    // Turns the floating reference into an owned one, so that the unref below releases the value.
    g_variant_ref_sink(value);
    const gsize size = g_variant_get_size(value);
    // The value is first stored at the start of a buffer of its own, because its place in the
    // output, behind the three-byte prefix, is not aligned for its integers.
    std::vector<unsigned char> aligned(size + 8);
    g_variant_store(value, aligned.data());
    g_variant_unref(value);
    std::vector<unsigned char> out(3 + size);
    memcpy(out.data(), "FP3", 3);
    memcpy(out.data() + 3, aligned.data(), size);
    return out;
}

/* The stored form: Base64 of the enciphered bytes. */
std::string stored_text(const std::vector<unsigned char> &plain, const char *key)
{
    std::vector<unsigned char> enc(plain.size());
    community_internal_aes_encrypt(plain.data(), static_cast<int>(plain.size()), key, enc.data());
    // Base64 makes four characters of every three bytes, rounded up. For 100 bytes that is 136
    // characters and a terminator, and 100 * 4 / 3 + 8 gives 141. The vector starts zero-filled.
    std::vector<char> text(enc.size() * 4 / 3 + 8);
    bio_base64_encode(enc.data(), text.data(), static_cast<int>(enc.size()));
    return text.data();
}

using StoredPrints = BackendTest;

TEST_F(StoredPrints, WellFormedRecordsOfAnotherShapeAreRefused)
{
    for (const Malformed &m : malformed_prints()) {
        std::vector<unsigned char> bytes = serialise(m.value);
        // EXPECT rather than ASSERT, so that one accepted shape does not hide the results of the
        // rest.
        EXPECT_EQ(fp_print_data_from_data(bytes.data(), bytes.size()), nullptr) << m.what;
    }
    /* The well-formed shapes of both print kinds still rebuild. */
    const Malformed good[] = {
        {"minutiae", record(NBIS, 1, A_DATE, nbis(table(3, 3, 3)))},
        {"raw, no date", record(RAW, 0, NO_DATE, g_variant_new_variant(g_variant_new_string("a")))},
    };
    // Without these a loader that refused everything would pass the loop above.
    for (const Malformed &g : good) {
        std::vector<unsigned char> bytes = serialise(g.value);
        struct fp_print_data *print = fp_print_data_from_data(bytes.data(), bytes.size());
        EXPECT_NE(print, nullptr) << g.what;
        fp_print_data_free(print);
    }
}

TEST_F(StoredPrints, OperationsGoOnAroundThemAndMatchTheGoodRecord)
{
    open_device();
    ASSERT_EQ(enroll_storage(UID, 1, "finger-a"), 0);
    std::vector<Malformed> bad = malformed_prints();
    // The good print has index 1, so the 16 malformed ones take indices 2 to 17 and the user has
    // 17 records in all.
    for (size_t i = 0; i < bad.size(); i++)
        store_record(UID, static_cast<int>(i) + 2, bad[i].what,
                     stored_text(serialise(bad[i].value), KEY_TEXT));
    ASSERT_EQ(stored(UID).size(), bad.size() + 1);

    feature_info *list = bio_ops_get_feature_list(dev_, UID, 0, -1);
    lists_.push_back(list);
    community_gallery *g = community_internal_create_fp_data(dev_, list);
    ASSERT_NE(g, nullptr);
    // Of the 17 listed records just the enrolled one may reach the gallery.
    EXPECT_EQ(g->count, 1);
    community_internal_free_fp_data(g);

    // Queued before the call because identify occupies this thread until it ends. The condition
    // holds the scan back until the device reports that identification is under way.
    script_->command("SCAN finger-a", when_status(DEVS_IDENTIFY_DOING));
    EXPECT_EQ(bio_ops_identify(dev_, UID, 0, -1), UID);
    EXPECT_EQ(result(), OPS_IDENTIFY_MATCH);
    script_->command("SCAN finger-a", when_status(DEVS_VERIFY_DOING));
    // Index 3 is the second malformed entry, the number payload. Though the scanned finger is the
    // enrolled one, the result must be a plain mismatch.
    bio_ops_verify(dev_, UID, 3);
    EXPECT_EQ(result(), OPS_VERIFY_NO_MATCH);
    EXPECT_TRUE(script_->drain());
}

} // namespace
