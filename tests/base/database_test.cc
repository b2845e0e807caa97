/*
 * Tests a store of text values, first through the db_ calls, then through the DataDiction and
 * StoreHandle types. A uid has two tables, and the last argument of db_lock picks one: true for
 * state, false for counters. The handle from db_lock goes into the query and update calls and back
 * through db_unlock, and because the lock is recursive one thread may hold several handles.
 * Numbers are kept as text, so counter steps and typed reads parse what they find, and many cases
 * pin down what happens when that text is absent, malformed or out of range.
 */
#include "base/database.h"
#include "base/store_handle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using Plexa::DatabaseManager;
using Plexa::DataDiction;

class StoreTest : public testing::Test {
protected:
    // Only uid 0 has tables from the start; a test that uses another uid creates it first.
    void SetUp() override { db_create(&store, 0); }

    // Reads one counter under a lock of its own. A uid without tables gives a null handle, which
    // the query answers with "absent" and the unlock accepts.
    std::string CounterValue(uint32_t uid, const std::string& key) {
        void* h = db_lock(&store, uid, false);
        std::string value = db_query(&store, h, key, "absent");
        db_unlock(&store, h);
        return value;
    }

    DatabaseManager store;
};

TEST_F(StoreTest, CounterIncrementsTreatAbsentAndNonNumericValuesAsZero) {
    void* h = db_lock(&store, 0, false);
    ASSERT_NE(nullptr, h);
    // The absent key counts from 0, so the steps give 0 + 5 = 5 and then 5 - 7 = -2.
    db_counter_inc(&store, h, "n", 5);
    EXPECT_EQ("5", db_query(&store, h, "n", ""));
    db_counter_inc(&store, h, "n", -7);
    EXPECT_EQ("-2", db_query(&store, h, "n", ""));

    db_update(&store, h, "text", "abc");
    db_counter_inc(&store, h, "text", 3);
    EXPECT_EQ("3", db_query(&store, h, "text", ""));

    db_update(&store, h, "mixed", "12abc");
    // The leading digits count and the rest is dropped: "12abc" becomes 12 + 1 = 13, while "abc"
    // above has none and counts as 0.
    db_counter_inc(&store, h, "mixed", 1);
    EXPECT_EQ("13", db_query(&store, h, "mixed", ""));
    db_unlock(&store, h);
}

TEST_F(StoreTest, CounterSumSaturatesInsteadOfOverflowing) {
    void* h = db_lock(&store, 0, false);
    // This is the largest int64, so adding 1 has no representable result; the counter stays at the
    // limit instead of wrapping to a negative number.
    db_update(&store, h, "big", "9223372036854775807");
    db_counter_inc(&store, h, "big", 1);
    EXPECT_EQ("9223372036854775807", db_query(&store, h, "big", ""));
    db_update(&store, h, "small", "-9223372036854775808");
    db_counter_inc(&store, h, "small", -1);
    EXPECT_EQ("-9223372036854775808", db_query(&store, h, "small", ""));
    // Text beyond the int64 range reads as the limit, and the sum stays there.
    db_update(&store, h, "huge", "99999999999999999999");
    db_counter_inc(&store, h, "huge", 5);
    EXPECT_EQ("9223372036854775807", db_query(&store, h, "huge", ""));
    db_unlock(&store, h);
}

TEST_F(StoreTest, ResetZeroesCountersAndEmptiesState) {
    void* counters = db_lock(&store, 0, false);
    db_update(&store, counters, "a", "4");
    db_update(&store, counters, "b", "x");
    db_reset(&store, counters);
    // A reset counter table keeps its keys and sets them to "0", even "b", which held text. A key
    // that was never written is not brought into being and still reads as the default.
    EXPECT_EQ("0", db_query(&store, counters, "a", "d"));
    EXPECT_EQ("0", db_query(&store, counters, "b", "d"));
    EXPECT_EQ("d", db_query(&store, counters, "never", "d"));
    db_unlock(&store, counters);

    void* state = db_lock(&store, 0, true);
    db_update(&store, state, "codec", "h264");
    db_reset(&store, state);
    // A state table loses its keys on reset, so the default comes back here and not "0".
    EXPECT_EQ("d", db_query(&store, state, "codec", "d"));
    db_unlock(&store, state);
}

TEST_F(StoreTest, StateAndCounterTablesAreSeparate) {
    void* state = db_lock(&store, 0, true);
    // A second handle on the same thread is granted while the first is open, which works because
    // the lock is recursive.
    void* counters = db_lock(&store, 0, false);
    db_update(&store, state, "k", "state");
    db_update(&store, counters, "k", "1");
    EXPECT_EQ("state", db_query(&store, state, "k", ""));
    EXPECT_EQ("1", db_query(&store, counters, "k", ""));
    db_unlock(&store, counters);
    db_unlock(&store, state);
}

TEST_F(StoreTest, UnknownUidGivesNullAndLeavesTheLockFree) {
    EXPECT_EQ(nullptr, db_lock(&store, 42, false));
    // Only a free lock lets another thread take it.
    bool granted = false;
    // The check needs another thread: this one could take a recursive lock again even if the
    // failed call had left it held. A leaked lock would keep the thread waiting and the join would
    // not return.
    std::thread([&] {
        void* other = db_lock(&store, 0, false);
        granted = other != nullptr;
        db_unlock(&store, other);
    }).join();
    EXPECT_TRUE(granted);
}

TEST_F(StoreTest, NullStoreOrHandleIsHarmless) {
    db_create(nullptr, 1);
    db_delete(nullptr, 1);
    EXPECT_EQ(nullptr, db_lock(nullptr, 0, true));
    db_unlock(nullptr, nullptr);
    db_unlock(&store, nullptr);
    EXPECT_EQ("def", db_query(nullptr, nullptr, "k", "def"));
    EXPECT_EQ("def", db_query(&store, nullptr, "k", "def"));
    // Writes through a null handle are dropped without a report, so a caller whose db_lock failed
    // may go on without checking.
    db_update(&store, nullptr, "k", "v");
    db_counter_inc(&store, nullptr, "k", 1);
    db_reset(&store, nullptr);
}

TEST_F(StoreTest, CreatingTwiceKeepsContentsAndDeletingDropsThem) {
    db_create(&store, 11);
    void* h = db_lock(&store, 11, true);
    db_update(&store, h, "w", "1280");
    db_unlock(&store, h);

    // Creating a uid that already exists must not replace its tables, or the width written above
    // would be lost.
    db_create(&store, 11);
    h = db_lock(&store, 11, true);
    EXPECT_EQ("1280", db_query(&store, h, "w", ""));
    db_unlock(&store, h);

    db_delete(&store, 11);
    EXPECT_EQ(nullptr, db_lock(&store, 11, true));
    EXPECT_EQ(nullptr, db_lock(&store, 11, false));
}

TEST_F(StoreTest, HandleOfADeletedTableReadsTheDefault) {
    db_create(&store, 12);
    void* h = db_lock(&store, 12, false);
    db_counter_inc(&store, h, "n", 1);
    // The lock is recursive: the same thread may delete while it holds a handle.
    db_delete(&store, 12);
    EXPECT_EQ("d", db_query(&store, h, "n", "d"));
    db_counter_inc(&store, h, "n", 1);
    // The handle still has to be given back: deleting the table does not release the lock that
    // came with it.
    db_unlock(&store, h);
}

TEST_F(StoreTest, NestedHandlesOfADeletedTableStayUsableUntilTheLastUnlock) {
    db_create(&store, 13);
    void* outer = db_lock(&store, 13, true);
    void* inner = db_lock(&store, 13, true);
    db_update(&store, inner, "k", "v");
    db_delete(&store, 13);
    // The uid exists again while two handles of its former table are open. They must stay tied to
    // the old table and not slip over to the new one.
    db_create(&store, 13);
    // The old handles read as absent; the new table starts empty and is not theirs.
    EXPECT_EQ("d", db_query(&store, inner, "k", "d"));
    // This write goes nowhere: the outer handle still reads the default below, and the new table
    // never sees "old".
    db_update(&store, outer, "k", "old");
    db_unlock(&store, inner);
    EXPECT_EQ("d", db_query(&store, outer, "k", "d"));
    db_unlock(&store, outer);
    Plexa::StoreHandle fresh(&store, 13, Plexa::StoreHandle::kState);
    EXPECT_EQ("absent", fresh.GetString("k", "absent"));
    fresh.Set("k", std::string("new"));
    EXPECT_EQ("new", fresh.GetString("k"));
}

TEST_F(StoreTest, ConcurrentIncrementsGiveAnExactSum) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    for (uint32_t uid = 1; uid <= 2; ++uid) {
        db_create(&store, uid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            // Threads with an even t use uid 1 and the others uid 2, four each, while all eight
            // share the counters of uid 0.
            uint32_t uid = 1 + t % 2;
            for (int i = 0; i < kRounds; ++i) {
                void* state = db_lock(&store, uid, true);
                void* counters = db_lock(&store, 0, false);
                db_update(&store, state, "last", std::to_string(i));
                db_counter_inc(&store, counters, "packets", 1);
                db_counter_inc(&store, counters, "bytes", 1200);
                db_unlock(&store, counters);
                db_unlock(&store, state);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 8 threads * 5000 rounds make 40000 packets and 40000 * 1200 = 48000000 bytes; a single lost
    // update would leave a smaller sum.
    EXPECT_EQ(std::to_string(kThreads * kRounds), CounterValue(0, "packets"));
    EXPECT_EQ(std::to_string(int64_t{kThreads} * kRounds * 1200), CounterValue(0, "bytes"));
}

TEST(DataDictionTest, TextFormsAreInKeyOrder) {
    DataDiction d;
    EXPECT_EQ("{}", d.ToString());
    EXPECT_EQ("", d.GetAllKeys());
    d.SetStringData("b", "2");
    d.SetStringData("a", "1");
    // "b" was set first, yet "a" leads: the order comes from the keys and not from insertion.
    EXPECT_EQ("{\"a\":\"1\",\"b\":\"2\"}", d.ToString());
    EXPECT_EQ("a|b", d.GetAllKeys());
    // Reset keeps the keys with the value "0", whereas Clear below removes them.
    d.Reset();
    EXPECT_EQ("{\"a\":\"0\",\"b\":\"0\"}", d.ToString());
    d.Clear();
    EXPECT_EQ("{}", d.ToString());
}

TEST(DataDictionTest, TypedAccessorsRoundTripAndFallBack) {
    DataDiction d;
    d.SetIntData("i", -12);
    d.SetInt64Data("l", 1700000000123LL);
    d.SetDoubleData("f", 0.5);
    d.SetBoolData("t", true);
    d.SetBoolData("n", false);
    int x = 0;
    d.SetPointerData("p", &x);
    EXPECT_EQ(-12, d.GetIntData("i", 0));
    EXPECT_EQ(1700000000123LL, d.GetInt64Data("l", 0));
    EXPECT_DOUBLE_EQ(0.5, d.GetDoubleData("f", 0));
    // A double is stored as text with six decimals, which shows when it is read as a string.
    EXPECT_EQ("0.500000", d.GetStringData("f", ""));
    EXPECT_TRUE(d.GetBoolData("t", false));
    // The default is true here, so a false result proves that the stored value was used.
    EXPECT_FALSE(d.GetBoolData("n", true));
    EXPECT_EQ(&x, d.GetPointerData("p", nullptr));
    EXPECT_EQ(7, d.GetIntData("absent", 7));
    EXPECT_FALSE(d.GetBoolData("absent", false));
    d.SetStringData("word", "yes");
    EXPECT_TRUE(d.GetBoolData("word", false));
}

}  // namespace

TEST(StoreHandleTest, TypedReadsWritesAndCounters) {
    Plexa::DatabaseManager store;
    db_create(&store, 3);
    {
        Plexa::StoreHandle state(&store, 3, Plexa::StoreHandle::kState);
        ASSERT_TRUE(state.valid());
        state.Set("name", "cam");
        state.Set("rate", 48000);
        state.Set("big", int64_t{1} << 40);
        state.Set("ratio", 0.5);
        state.Set("junk", "12abc");
        // The largest uint64 lies beyond int64, so it has to be written as unsigned text to come
        // back with all 20 digits.
        state.Set("gop", uint64_t{18446744073709551615u});
        EXPECT_EQ("cam", state.GetString("name"));
        EXPECT_EQ("18446744073709551615", state.GetString("gop"));
        EXPECT_EQ(48000, state.GetInt("rate"));
        EXPECT_EQ(int64_t{1} << 40, state.GetInt64("big"));
        EXPECT_EQ(-7, state.GetInt("big", -7));  // does not fit an int
        EXPECT_DOUBLE_EQ(0.5, state.GetDouble("ratio"));
        EXPECT_EQ("0.500000", state.GetString("ratio"));
        EXPECT_EQ(12, state.GetInt("junk"));
        EXPECT_EQ(9, state.GetInt("absent", 9));
        // "cam" has no leading number, so the read gives the default, unlike "12abc", which gives
        // 12. A counter step would take such text as 0.
        EXPECT_EQ(9, state.GetInt("name", 9));
    }
    {
        Plexa::StoreHandle counters(&store, 3, Plexa::StoreHandle::kCounters);
        counters.Add("sent", 5);
        // 5 + INT64_MAX is out of range, so the counter stops at INT64_MAX.
        counters.Add("sent", INT64_MAX);
        EXPECT_EQ(INT64_MAX, counters.GetInt64("sent"));
        counters.Reset();
        EXPECT_EQ("0", counters.GetString("sent"));
    }
    // No tables for the uid, or no store: reads give defaults, writes vanish.
    Plexa::StoreHandle missing(&store, 4, Plexa::StoreHandle::kState);
    EXPECT_FALSE(missing.valid());
    missing.Set("k", 1);
    // The default 2 comes back and not the 1 just set, because the handle has no table to write
    // to.
    EXPECT_EQ(2, missing.GetInt("k", 2));
    Plexa::StoreHandle none(static_cast<Plexa::DatabaseManager*>(nullptr), 0,
                            Plexa::StoreHandle::kCounters);
    none.Add("k", 1);
    EXPECT_EQ(3, none.GetInt64("k", 3));
}
