// The SQLite feature store: records with several samples in and out, range
// selection, cleaning by range, and texts that look like SQL stored verbatim.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "biometric_host.h"
#include "host_test_util.h"

namespace
{

// Exercises the feature store on a fresh SQLite file for each test. make_record builds linked
// records in memory, the store calls write, select or delete them, and describe turns the result
// into strings that can be compared whole. The lists stay with the test, which frees them after
// storing or reading. Tests that need neighbouring users and drivers begin with store_sample_set,
// so a selection that is too wide shows up as extra strings.
const char kDriver[] = "vuro2549";

feature_info *make_record(int uid, int index, const char *name, const char *driver,
                          std::vector<std::string> samples)
{
    feature_info *info = bio_sto_new_feature_info(uid, BioT_FingerPrint, driver, index, name);
    // tail points at the link to fill next: first the record's sample field, then the next field
    // of the sample just added. For {"a1", "a2"} this gives sample 1 followed by sample 2, with no
    // special case for the first.
    feature_sample **tail = &info->sample;
    int no = 1;
    for (const std::string &data : samples) {
        *tail = bio_sto_new_feature_sample(no++, data.c_str());
        tail = &(*tail)->next;
    }
    return info;
}

/* "uid/index/name:no=data,no=data" per record, in list order. */
std::vector<std::string> describe(const feature_info *list)
{
    std::vector<std::string> out;
    for (; list; list = list->next) {
        // The driver stands between the name and the colon, as in "1000/1/one/vuro2549:1=a1,2=a2".
        // A null list skips the loop and gives an empty vector.
        std::string s = std::to_string(list->uid) + "/" + std::to_string(list->index) + "/" +
                        list->index_name + "/" + list->driver + ":";
        for (const feature_sample *sample = list->sample; sample; sample = sample->next)
            s += std::to_string(sample->no) + "=" + sample->data + (sample->next ? "," : "");
        out.push_back(s);
    }
    return out;
}

class FeatureStore : public TempDirTest
{
  protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        char err[256] = "";
        db_ = bio_sto_open_db(path("features.db").c_str(), err, sizeof(err));
        ASSERT_NE(db_, nullptr) << err;
    }
    void TearDown() override
    {
        // The connection is closed before the base class cleans up the directory that holds the
        // database file.
        bio_sto_disconnect_db(db_);
        TempDirTest::TearDown();
    }
    /* Stores user 1000 fingers 1..4 (two samples each), user 1001 finger 1, another driver's
     * finger. */
    void store_sample_set()
    {
        // The fingers are stored in the order 3, 1, 4, 2, so a sorted result must come from the
        // store and not from the order of insertion.
        feature_info *list = make_record(1000, 3, "three", kDriver, {"c1", "c2"});
        list->next = make_record(1000, 1, "one", kDriver, {"a1", "a2"});
        list->next->next = make_record(1000, 4, "four", kDriver, {"d1", "d2"});
        list->next->next->next = make_record(1000, 2, "two", kDriver, {"b1", "b2"});
        ASSERT_EQ(bio_sto_set_feature_info(db_, list), 0);
        bio_sto_free_feature_info_list(list);
        // These two records differ from the main set in one respect each, the user or the driver,
        // to reveal a filter that is ignored.
        feature_info *other = make_record(1001, 1, "other user", kDriver, {"u1"});
        other->next = make_record(1000, 9, "other driver", "otherdrv", {"x1"});
        ASSERT_EQ(bio_sto_set_feature_info(db_, other), 0);
        bio_sto_free_feature_info_list(other);
    }
    std::vector<std::string> read(int uid, const char *driver, int start, int end)
    {
        feature_info *list =
            bio_sto_get_feature_info(db_, uid, BioT_FingerPrint, driver, start, end);
        // describe copies everything into strings, so the list can be freed before returning.
        std::vector<std::string> out = describe(list);
        bio_sto_free_feature_info_list(list);
        return out;
    }

    sqlite3 *db_ = nullptr;
};

TEST_F(FeatureStore, RecordsComeBackGroupedWithTheirSamplesInOrder)
{
    feature_info *info = make_record(1000, 1, "left index", kDriver, {"AAAA", "BBBB", "CCCC"});
    // Samples stored out of order come back by number.
    info->sample->no = 3;
    // With the first sample renumbered to 3 and the last to 1, AAAA, BBBB and CCCC carry the
    // numbers 3, 2, 1 and must be read back as CCCC, BBBB, AAAA.
    info->sample->next->next->no = 1;
    ASSERT_EQ(bio_sto_set_feature_info(db_, info), 0);
    // Storing writes the new row ids back into the caller's own samples.
    for (feature_sample *s = info->sample; s; s = s->next)
        EXPECT_GT(s->dbid, 0);
    bio_sto_free_feature_info_list(info);

    EXPECT_EQ(read(1000, kDriver, 0, -1),
              std::vector<std::string>{"1000/1/left index/vuro2549:1=CCCC,2=BBBB,3=AAAA"});
    feature_info *list = bio_sto_get_feature_info(db_, 1000, BioT_FingerPrint, kDriver, 0, -1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->biotype, BioT_FingerPrint);
    EXPECT_GT(list->sample->dbid, 0);
    bio_sto_free_feature_info_list(list);
}

TEST_F(FeatureStore, SelectionByUserDriverAndIndexRange)
{
    store_sample_set();
    // The range includes both ends, and an end of -1 means no upper limit: start 4 with any driver
    // finds fingers 4 and 9. User -1 and a null driver switch off their filters. A reversed range
    // such as 3 to 2 selects nothing and is no error.
    struct Case {
        int uid;
        const char *driver;
        int start, end;
        std::vector<std::string> expected;
    } cases[] = {
        {1000,
         kDriver,
         0,
         -1,
         {"1000/1/one/vuro2549:1=a1,2=a2", "1000/2/two/vuro2549:1=b1,2=b2",
          "1000/3/three/vuro2549:1=c1,2=c2", "1000/4/four/vuro2549:1=d1,2=d2"}},
        {1000, kDriver, 2, 3, {"1000/2/two/vuro2549:1=b1,2=b2", "1000/3/three/vuro2549:1=c1,2=c2"}},
        {1000, kDriver, 4, -1, {"1000/4/four/vuro2549:1=d1,2=d2"}},
        {1000, kDriver, 3, 3, {"1000/3/three/vuro2549:1=c1,2=c2"}},
        {1000, kDriver, 5, -1, {}},
        {1000, kDriver, 3, 2, {}},
        {1001, kDriver, 0, -1, {"1001/1/other user/vuro2549:1=u1"}},
        {1000, "otherdrv", 0, -1, {"1000/9/other driver/otherdrv:1=x1"}},
        {1002, kDriver, 0, -1, {}},
        {-1, kDriver, 1, 1, {"1000/1/one/vuro2549:1=a1,2=a2", "1001/1/other user/vuro2549:1=u1"}},
        {1000,
         nullptr,
         4,
         -1,
         {"1000/4/four/vuro2549:1=d1,2=d2", "1000/9/other driver/otherdrv:1=x1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("uid " + std::to_string(c.uid) + " driver " + (c.driver ? c.driver : "(any)") +
                     " range " + std::to_string(c.start) + ".." + std::to_string(c.end));
        EXPECT_EQ(read(c.uid, c.driver, c.start, c.end), c.expected);
    }
}

// An empty selection is a null list. A null database handle gives null too, so the result alone
// does not tell the two apart.
TEST_F(FeatureStore, NoRecordsGiveNull)
{
    EXPECT_EQ(bio_sto_get_feature_info(db_, 1000, BioT_FingerPrint, kDriver, 0, -1), nullptr);
}

TEST_F(FeatureStore, CleanDeletesExactlyTheRange)
{
    store_sample_set();
    ASSERT_EQ(bio_sto_clean_feature_info(db_, 1000, BioT_FingerPrint, kDriver, 2, 3), 0);
    // Of fingers 1 to 4, cleaning 2 to 3 must leave 1 and 4 with all their samples.
    EXPECT_EQ(read(1000, kDriver, 0, -1),
              (std::vector<std::string>{"1000/1/one/vuro2549:1=a1,2=a2",
                                        "1000/4/four/vuro2549:1=d1,2=d2"}));
    ASSERT_EQ(bio_sto_clean_feature_info(db_, 1000, BioT_FingerPrint, kDriver, 0, -1), 0);
    EXPECT_TRUE(read(1000, kDriver, 0, -1).empty());
    // Other users and drivers are untouched; cleaning nothing is no failure.
    EXPECT_EQ(read(1001, kDriver, 0, -1).size(), 1u);
    EXPECT_EQ(read(1000, "otherdrv", 0, -1).size(), 1u);
    EXPECT_EQ(bio_sto_clean_feature_info(db_, 1000, BioT_FingerPrint, kDriver, 0, -1), 0);
}

TEST_F(FeatureStore, TextsThatLookLikeSqlAreStoredVerbatim)
{
    const char *const hostile[] = {
        "x'); DROP TABLE features; --",
        "' OR '1'='1",
        "name with \"quotes\" and ; semicolons",
        "%s%n\\0",
    };
    for (const char *text : hostile) {
        // The same text serves as name, driver and sample data, so it passes through each text
        // column and also through the driver filter when reading and cleaning.
        feature_info *info = make_record(1000, 1, text, text, {text});
        ASSERT_EQ(bio_sto_set_feature_info(db_, info), 0);
        bio_sto_free_feature_info_list(info);
        feature_info *back = bio_sto_get_feature_info(db_, 1000, BioT_FingerPrint, text, 0, -1);
        ASSERT_NE(back, nullptr) << text;
        EXPECT_STREQ(back->index_name, text);
        EXPECT_STREQ(back->driver, text);
        EXPECT_STREQ(back->sample->data, text);
        // The previous text's record has been cleaned by now, so exactly one record may match.
        EXPECT_EQ(back->next, nullptr);
        bio_sto_free_feature_info_list(back);
        // A driver name that is a pattern or a condition selects nothing else.
        EXPECT_EQ(bio_sto_clean_feature_info(db_, 1000, BioT_FingerPrint, text, 0, -1), 0);
    }
    // With no filter on user or driver, a row left behind by one of the texts would show up here.
    EXPECT_EQ(bio_sto_get_feature_info(db_, -1, -1, nullptr, 0, -1), nullptr);
}

TEST_F(FeatureStore, AListWithABadSampleStoresNothing)
{
    feature_info *list = make_record(1000, 1, "good", kDriver, {"g1"});
    list->next = make_record(1000, 2, "bad", kDriver, {"b1"});
    // The flaw sits in the last sample of the last record, after samples that are valid. Storing
    // must be all or nothing, so the good record may not remain either.
    list->next->sample->next = bio_sto_new_feature_sample(-1, nullptr);
    EXPECT_NE(bio_sto_set_feature_info(db_, list), 0);
    // The id stays at -1, so the caller cannot mistake the sample for a stored one.
    EXPECT_EQ(list->sample->dbid, -1);
    bio_sto_free_feature_info_list(list);
    EXPECT_TRUE(read(1000, kDriver, 0, -1).empty());
}

TEST_F(FeatureStore, ReopenedDatabaseKeepsTheRecords)
{
    store_sample_set();
    bio_sto_disconnect_db(db_);
    // The path override is what bio_sto_connect_db opens here instead of the default database. It
    // is reset before the assertion, so a failed connection does not leave it set for later tests.
    bio_host_set_db_path(path("features.db").c_str());
    // The new connection replaces the closed one in db_, so TearDown closes the right handle.
    db_ = bio_sto_connect_db();
    bio_host_set_db_path(nullptr);
    ASSERT_NE(db_, nullptr);
    // Four, not five: the record of the other driver is filtered out.
    EXPECT_EQ(read(1000, kDriver, 0, -1).size(), 4u);
}

TEST_F(FeatureStore, FilesThatAreNoDatabaseAreRefusedWithTheReason)
{
    // SQLite reads a file's header only when it is first used, so refusing this one takes more
    // than a plain open.
    std::string junk = write_file("junk.db", std::string(4096, 'j'));
    char err[256] = "";
    EXPECT_EQ(bio_sto_open_db(junk.c_str(), err, sizeof(err)), nullptr);
    EXPECT_NE(std::string(err).find(junk), std::string::npos) << err;
    // SQLite can create a missing file but not the directories above it, so this open fails.
    EXPECT_EQ(bio_sto_open_db(path("no/such/dir/x.db").c_str(), err, sizeof(err)), nullptr);
    EXPECT_NE(std::string(err).find("Cannot open the feature database"), std::string::npos) << err;
    // A null handle makes each call report failure in its own way: a null list when reading, a
    // nonzero code when cleaning or storing.
    EXPECT_EQ(bio_sto_get_feature_info(nullptr, 1, 0, kDriver, 0, -1), nullptr);
    EXPECT_NE(bio_sto_clean_feature_info(nullptr, 1, 0, kDriver, 0, -1), 0);
    EXPECT_NE(bio_sto_set_feature_info(nullptr, nullptr), 0);
}

} // namespace
