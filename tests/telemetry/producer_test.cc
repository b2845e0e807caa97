/*
 * Runs the log producer through its C interface and checks what it would send over HTTP. The first
 * tests cover the parts alone: config setters and validity, the bounded queue and the rule that
 * sizes it. The ProducerTest cases then follow a log from Add into the manager's open group,
 * through closing by count, age or destruction, to a recorded post that is decoded and compared.
 * The producer works on threads of its own, so the tests read manager state under its lock and
 * wait with a deadline for posts and callbacks. Group age and back-off follow a test tick count
 * that the tests move forward, while their own deadlines use the real clock.
 */
#include <gtest/gtest.h>
#include <mbedtls/md5.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "osal/osal.h"
#include "producer_fixture.h"
#include "telemetry/http_functions.h"
#include "telemetry/log_producer_client.h"
#include "telemetry/log_producer_manager.h"
#include "telemetry/log_queue.h"

namespace {

// Adds one log of the given pairs through the client.
int Add(log_producer_client* client, const Pairs& pairs) {
    // The arrays point into pairs without copying, which works because pairs outlives the call.
    // Lengths travel beside the pointers, so a NUL inside a key or value would not cut it short.
    std::vector<const char*> keys, values;
    std::vector<size_t> key_lens, value_lens;
    for (const auto& p : pairs) {
        keys.push_back(p.first.data());
        key_lens.push_back(p.first.size());
        values.push_back(p.second.data());
        value_lens.push_back(p.second.size());
    }
    return log_producer_client_add_log_with_len(client, static_cast<int32_t>(pairs.size()),
                                                keys.data(), key_lens.data(), values.data(),
                                                value_lens.data());
}

// Gives the fixed first part of the pack id: the first 8 of the 16 MD5 bytes as 16 hex digits.
std::string LursdkPrefix() {
    unsigned char d[16];
    mbedtls_md5_ret(reinterpret_cast<const unsigned char*>("lursdk"), 6, d);
    char out[17];
    for (int i = 0; i < 8; ++i) {
        // Each call writes two digits and a NUL, and the next call overwrites that NUL. The last
        // one starts at out + 14 and puts its NUL in out[16], which is why out has 17 bytes.
        snprintf(out + 2 * i, 3, "%02X", d[i]);
    }
    return out;
}

log_producer_manager* ManagerOf(log_producer* producer) {
    return producer->root_client->private_data->producer_manager;
}

// Takes the lock because the producer's threads change the byte count while a test is reading it.
uint32_t Buffered(log_producer_manager* m) {
    m->lock.lock();
    uint32_t n = m->totalBufferSize;
    m->lock.unlock();
    return n;
}

// Waits up to 20 s for the buffered bytes to reach the value.
bool WaitForBuffered(log_producer_manager* m, uint32_t value) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Looks for an exact match at 5 ms intervals, so it suits a value that stays once reached,
    // such as 0 after the last send. A value that is only passed through can be missed.
    while (Buffered(m) != value) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Checks the defaults first, because the later checks recognise an ignored call by the value
// staying as it was.
TEST(ProducerConfigTest, SettersKeepTheirRanges) {
    log_producer_config* c = create_log_producer_config();
    EXPECT_EQ(3000, c->packageTimeoutInMS);
    EXPECT_EQ(2048, c->logCountPerPackage);
    EXPECT_EQ(3 * 1024 * 1024, c->logBytesPerPackage);
    EXPECT_EQ(64 * 1024 * 1024, c->maxBufferBytes);
    EXPECT_EQ(1, c->compressType);

    log_producer_config_set_endpoint(c, "https://logs.example.test");
    EXPECT_STREQ("logs.example.test", c->endpoint);
    EXPECT_EQ(1, c->using_http);
    log_producer_config_set_endpoint(c, "abc.def");
    EXPECT_STREQ("logs.example.test", c->endpoint) << "7 characters are ignored";
    // The scheme is cut off and only the host is stored, as with the https address above.
    log_producer_config_set_endpoint(c, "http://plain.example.test");
    EXPECT_STREQ("plain.example.test", c->endpoint);

    // Moving from the default 1 to 0 first shows that the refused 2 leaves the current value alone
    // and does not restore the default.
    log_producer_config_set_compress_type(c, 0);
    log_producer_config_set_compress_type(c, 2);
    EXPECT_EQ(0, c->compressType);
    log_producer_config_set_packet_timeout(c, -1);
    log_producer_config_set_send_thread_count(c, -1);
    log_producer_config_set_connect_timeout_sec(c, 0);
    EXPECT_EQ(3000, c->packageTimeoutInMS);
    EXPECT_EQ(0, c->sendThreadCount);
    EXPECT_EQ(10, c->connectTimeoutSec);

    for (int i = 0; i < 9; ++i) {
        log_producer_config_add_tag(c, ("k" + std::to_string(i)).c_str(), "v");
    }
    // A null key adds nothing, so the count stays at the nine tags from the loop, held in an array
    // of 16.
    log_producer_config_add_tag(c, nullptr, "v");
    EXPECT_EQ(9, c->tagCount);
    EXPECT_EQ(16, c->tagAllocSize);
    EXPECT_STREQ("k8", c->tags[8].key);

    log_producer_config_reset_security_token(c, "id", "secret", "token");
    sds id = nullptr, key = nullptr, token = nullptr;
    // The three strings handed out belong to the caller and are freed apart from the config.
    log_producer_config_get_security(c, &id, &key, &token);
    EXPECT_STREQ("id", id);
    EXPECT_STREQ("secret", key);
    EXPECT_STREQ("token", token);
    sdsfree(id);
    sdsfree(key);
    sdsfree(token);
    destroy_log_producer_config(c);
}

// Each row but the last spoils one setting and expects the matching message; the last row is
// complete and must print nothing.
TEST(ProducerConfigTest, ValidityNamesTheFirstMissingPart) {
    struct Case {
        bool endpoint, project, logstore, id, key;
        int32_t timeout;
        const char* message;
    };
    const Case cases[] = {
        {false, true, true, true, true, 10, "invalid producer config destination params"},
        {true, true, false, true, true, 10, "invalid producer config destination params"},
        {true, true, true, false, true, 10, "invalid producer config authority params"},
        {true, true, true, true, false, 10, "invalid producer config authority params"},
        {true, true, true, true, true, -5, "invalid producer config log merge and buffer params"},
        {true, true, true, true, true, 10, nullptr},
    };
    for (const Case& k : cases) {
        log_producer_config* c = create_log_producer_config();
        if (k.endpoint) log_producer_config_set_endpoint(c, "https://logs.example.test");
        if (k.project) log_producer_config_set_project(c, "p");
        if (k.logstore) log_producer_config_set_logstore(c, "l");
        if (k.id) log_producer_config_set_access_id(c, "i");
        if (k.key) log_producer_config_set_access_key(c, "k");
        // Written straight into the field because the setter ignores negative values, so -5 could
        // not get in through it.
        c->packageTimeoutInMS = k.timeout;
        // The config check reports its reason on stdout, so the capture surrounds just this call.
        testing::internal::CaptureStdout();
        int valid = log_producer_config_is_valid(c);
        std::string out = testing::internal::GetCapturedStdout();
        if (k.message == nullptr) {
            EXPECT_EQ(1, valid);
            EXPECT_EQ("", out);
        } else {
            EXPECT_EQ(0, valid);
            EXPECT_NE(std::string::npos, out.find(std::string("[ERROR] ")));
            EXPECT_NE(std::string::npos, out.find(k.message)) << out;
            EXPECT_EQ(nullptr, create_log_producer(c, nullptr)) << "refused, kept by the caller";
        }
        // A refused config is still the caller's, and the valid row never creates a producer, so
        // destroying it here is right in both cases.
        destroy_log_producer_config(c);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, log_producer_config_is_valid(nullptr));
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStdout().find("invalid producer config"));
}

// The queue holds plain pointers, so the addresses of the items serve as distinct payloads and
// nothing has to be freed. The 33rd item exists only to be refused by a queue of 32.
TEST(LogQueueTest, BoundedFifoWithWaitingPop) {
    log_queue* q = log_queue_create(32);
    std::vector<int> items(33);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(0, log_queue_push(q, &items[i]));
    }
    EXPECT_TRUE(log_queue_isfull(q));
    EXPECT_EQ(-1, log_queue_push(q, &items[32]));
    EXPECT_EQ(32, log_queue_size(q));
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(&items[i], log_queue_trypop(q));
    }
    EXPECT_EQ(nullptr, log_queue_trypop(q));
    // On an empty queue the waiting pop gives null once its 20 ms have passed.
    EXPECT_EQ(nullptr, log_queue_pop(q, 20));
    // Wrapping past the slot count keeps the order.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(0, log_queue_push(q, &items[round]));
        EXPECT_EQ(&items[round], log_queue_pop(q, 0));
    }

    // Pushes after a delay, so that the pop below normally starts on an empty queue and has to be
    // woken.
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log_queue_push(q, &items[5]);
    });
    void* got = nullptr;
    // A null result means only that nothing came in that wait, so the pop is repeated until the
    // item arrives.
    while (got == nullptr) {
        got = log_queue_pop(q, 1000);
    }
    // The join must come before the queue is destroyed, since the push may still be returning when
    // the item has already been popped.
    pusher.join();
    EXPECT_EQ(&items[5], got);
    log_queue_destroy(q);
}

// The size follows the buffer limit divided by the package size, with 32 as the least. The
// defaults give 64 MiB / 3 MiB = 21 and the next pair 65536 / 10240 = 6, so both end at 32. With
// 1000-byte packages 65536 / 1000 = 65, and the expected size is ten more, 75. A package size of 0
// must give 1024.
TEST(LogQueueTest, QueueSizeFollowsBufferLimit) {
    log_producer_config* c = create_log_producer_config();
    EXPECT_EQ(32, log_producer_manager_queue_size(c));
    log_producer_config_set_max_buffer_limit(c, 0x10000);
    log_producer_config_set_packet_log_bytes(c, 10240);
    EXPECT_EQ(32, log_producer_manager_queue_size(c));
    log_producer_config_set_packet_log_bytes(c, 1000);
    EXPECT_EQ(75, log_producer_manager_queue_size(c));
    log_producer_config_set_packet_log_bytes(c, 0);
    EXPECT_EQ(1024, log_producer_manager_queue_size(c));
    destroy_log_producer_config(c);
}

// Gives each test a fresh script of posts answered with 200 and at most one producer. A test that
// destroys the producer itself must set producer_ to null, or TearDown would destroy it a second
// time.
class ProducerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSendDone();
        ScriptPosts({}, 200);
    }
    void TearDown() override {
        // Goes first because destruction can still send an open group, which has to meet the
        // scripted posts and the test's tick count.
        destroy_log_producer(producer_);
        set_http_functions();
        OS_ResetTickCountForTest();
    }
    // Once the producer exists the config is left to it, so tests don't destroy a config they
    // passed in. Options have to be set before this call. The default argument is evaluated anew
    // on each call, so no two producers share a config.
    void Start(log_producer_config* config = TelemetryTestConfig()) {
        producer_ = create_log_producer(config, RecordSendDone);
        ASSERT_NE(nullptr, producer_);
        client_ = get_log_producer_client(producer_);
        manager_ = ManagerOf(producer_);
    }

    log_producer* producer_ = nullptr;
    log_producer_client* client_ = nullptr;
    log_producer_manager* manager_ = nullptr;
};

// Fills two groups of ten. Values run on across them, so log 3 of the second group carries "13"
// and a log landing in the wrong group or place would show.
TEST_F(ProducerTest, TenthLogClosesTheGroupAndPackIdsCount) {
    Start();
    for (int group = 0; group < 2; ++group) {
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(LOG_PRODUCER_OK,
                      Add(client_, {{"n", std::to_string(group * 10 + i)}, {"k", "v"}}));
            if (i < 9) {
                manager_->lock.lock();
                log_group_builder* open = manager_->builder;
                // The count is copied while the lock is held, because another thread may take the
                // group once it is released. After that the pointer is only compared with null.
                uint64_t n_logs = open != nullptr ? open->grp->n_logs : 0;
                manager_->lock.unlock();
                ASSERT_NE(nullptr, open);
                EXPECT_EQ(uint64_t(i + 1), n_logs);
            }
        }
        manager_->lock.lock();
        EXPECT_EQ(nullptr, manager_->builder) << "the 10th log closed the group";
        manager_->lock.unlock();
        // Waiting here before the next group starts keeps posts[0] and posts[1] in the order of
        // the groups.
        ASSERT_TRUE(WaitForPosts(group + 1));
    }
    std::vector<PostedRequest> posts = Posts();
    ASSERT_EQ(2u, posts.size());
    EXPECT_EQ("https://logs.example.test/logstores/lursdk/shards/lb", posts[0].url);
    for (int group = 0; group < 2; ++group) {
        UploadedGroup g = DecodeUpload(posts[group]);
        ASSERT_TRUE(g.ok);
        ASSERT_EQ(10u, g.logs.size());
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ((Pairs{{"n", std::to_string(group * 10 + i)}, {"k", "v"}}),
                      g.logs[i].contents);
        }
        EXPECT_EQ("undefined", g.source);
        // The pack id is the only tag, as this test adds none of its own.
        ASSERT_EQ(1u, g.tags.size());
        EXPECT_EQ("__pack_id__", g.tags[0].first);
        // MD5("lursdk"), first 8 bytes in upper-case hexadecimal, then the pack index.
        EXPECT_EQ(LursdkPrefix() + (group == 0 ? "-0" : "-1"), g.tags[0].second);
    }
    EXPECT_EQ(Posts()[0].url, Posts()[1].url);
    // A recorded post doesn't yet mean that its bytes were given back or its callback has run, so
    // each is waited for separately.
    ASSERT_TRUE(WaitForBuffered(manager_, 0));
    ASSERT_TRUE(WaitForSendDones(2));
    EXPECT_EQ(LOG_PRODUCER_OK, SendDones()[0].code);
}

// Three logs stay below the ten that close a group by count, so only age can send them.
TEST_F(ProducerTest, IdleGroupIsClosedByAge) {
    Start();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(LOG_PRODUCER_OK, Add(client_, {{"i", std::to_string(i)}}));
    }
    manager_->lock.lock();
    log_group_builder* open = manager_->builder;
    manager_->lock.unlock();
    ASSERT_NE(nullptr, open);
    // Three whole seconds after the first log the flusher's next turn closes it.
    OS_AdvanceTickCountForTest(3000);
    ASSERT_TRUE(WaitForPosts(1));
    UploadedGroup g = DecodeUpload(Posts()[0]);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(3u, g.logs.size());
}

TEST_F(ProducerTest, ALogTwoSecondsAfterTheFirstClosesTheGroupOnAdd) {
    Start();
    ASSERT_EQ(LOG_PRODUCER_OK, Add(client_, {{"i", "0"}}));
    // Holding the lock over the clock step and the add keeps the flusher from taking the group in
    // between, so a null builder shows that the add closed it. The add runs on the thread that
    // already owns the lock, so any locking inside it has to allow that.
    manager_->lock.lock();
    OS_AdvanceTickCountForTest(2000);
    int added = Add(client_, {{"i", "1"}});
    log_group_builder* open = manager_->builder;
    manager_->lock.unlock();
    ASSERT_EQ(LOG_PRODUCER_OK, added);
    EXPECT_EQ(nullptr, open);
    ASSERT_TRUE(WaitForPosts(1));
    // The late log is part of the group it closes, not the start of a new one.
    EXPECT_EQ(2u, DecodeUpload(Posts()[0]).logs.size());
}

TEST_F(ProducerTest, DestroyFlushesTheOpenGroup) {
    Start();
    ASSERT_EQ(LOG_PRODUCER_OK, Add(client_, {{"a", "1"}}));
    ASSERT_EQ(LOG_PRODUCER_OK, Add(client_, {{"b", "2"}}));
    // Destruction returns only after the open group has been sent and its callback made, so the
    // checks below need no waiting.
    destroy_log_producer(producer_);
    producer_ = nullptr;
    std::vector<PostedRequest> posts = Posts();
    ASSERT_EQ(1u, posts.size());
    UploadedGroup g = DecodeUpload(posts[0]);
    ASSERT_EQ(2u, g.logs.size());
    EXPECT_EQ((Pairs{{"b", "2"}}), g.logs[1].contents);
    ASSERT_EQ(1u, SendDones().size());
    EXPECT_EQ(LOG_PRODUCER_OK, SendDones()[0].code);
}

TEST_F(ProducerTest, UncompressedGroupsCarryTopicSourceAndTags) {
    log_producer_config* c = TelemetryTestConfig();
    log_producer_config_set_compress_type(c, 0);
    log_producer_config_set_topic(c, "topic-1");
    log_producer_config_set_source(c, "src-1");
    log_producer_config_add_tag(c, "tk", "tv");
    Start(c);
    ASSERT_EQ(LOG_PRODUCER_OK, Add(client_, {{"a", "1"}}));
    destroy_log_producer(producer_);
    producer_ = nullptr;
    ASSERT_EQ(1u, Posts().size());
    EXPECT_EQ("<absent>", HeaderValue(Posts()[0].lines, "x-log-compresstype"));
    UploadedGroup g = DecodeUpload(Posts()[0]);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ("topic-1", g.topic);
    EXPECT_EQ("src-1", g.source);
    // Configured tags come first and the pack id is added after them.
    ASSERT_EQ(2u, g.tags.size());
    EXPECT_EQ((std::pair<std::string, std::string>("tk", "tv")), g.tags[0]);
    EXPECT_EQ("__pack_id__", g.tags[1].first);
}

// Failing posts keep the packed groups in memory, so the adds run into the byte budget. Later the
// posts succeed and the budget must drain to zero.
TEST_F(ProducerTest, BudgetRefusesWhileTheSenderBacksOffAndRecovers) {
    ScriptPosts({}, 500);
    Start();
    std::mt19937 rng(7);
    std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Text drawn at random from 62 characters carries just under 6 bits per byte, so 1000 bytes
    // cannot shrink much below 744 on average. About 88 such logs pass 65536 bytes even then,
    // which is why fewer than 100 may be accepted. The fixed seed repeats the same text on each
    // run.
    auto noise = [&] {
        std::string s(1000, ' ');
        for (char& c : s) {
            c = alphabet[rng() % alphabet.size()];
        }
        return s;
    };
    // The flusher packs closed groups behind the adds and the budget then falls to their
    // packed size, so a refusal counts once every closed group is packed and no group closed
    // while the add was judged.
    auto waitAllPacked = [&](uint64_t queued) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (manager_->groups_packed.load() != queued) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    int added = 0;
    int result = LOG_PRODUCER_OK;
    // The cap of 1000 ends the loop if no refusal ever comes; result is then still OK and the
    // assertion after the loop fails.
    while (added < 1000) {
        result = Add(client_, {{"noise", noise()}});
        if (result == LOG_PRODUCER_OK) {
            ++added;
            continue;
        }
        // Read before the wait, so the comparison further down can tell whether another group
        // closed while the second add was judged.
        const uint64_t queued = manager_->groups_queued.load();
        ASSERT_TRUE(waitAllPacked(queued));
        // The first refusal may have counted groups at their unpacked size. Only a second one,
        // with the packing done, can show that the budget is really used up.
        result = Add(client_, {{"noise", noise()}});
        if (result == LOG_PRODUCER_OK) {
            ++added;
            continue;
        }
        if (manager_->groups_queued.load() == queued) {
            break;
        }
    }
    ASSERT_EQ(LOG_PRODUCER_DROP_ERROR, result);
    EXPECT_GT(Buffered(manager_), 65536u);
    EXPECT_LT(added, 100);
    // Even a tiny log is refused, since the bytes already held are over the limit.
    EXPECT_EQ(LOG_PRODUCER_DROP_ERROR, Add(client_, {{"small", "x"}}));

    // The service comes back: every buffer goes out and the budget empties.
    SetDefaultPostStatus(200);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint32_t left = 0;
    bool open = false;
    for (;;) {
        // Both values are read under one lock so that they describe the same moment.
        manager_->lock.lock();
        left = manager_->totalBufferSize;
        open = manager_->builder != nullptr;
        manager_->lock.unlock();
        if ((left == 0 && !open) || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        // An hour per turn carries the clock past the sender's back-off and the age limit of an
        // open group. The short real sleep gives the threads time to act on it.
        OS_AdvanceTickCountForTest(3600 * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(0u, left);
    EXPECT_FALSE(open);
    EXPECT_EQ(LOG_PRODUCER_OK, Add(client_, {{"small", "x"}}));
}

TEST_F(ProducerTest, WithoutSenderThreadsTheFlusherSends) {
    log_producer_config* c = TelemetryTestConfig();
    log_producer_config_set_send_thread_count(c, 0);
    Start(c);
    // With no sender threads there is no queue to hand groups over, and the ten logs below must
    // still be posted and their bytes released.
    EXPECT_EQ(nullptr, manager_->sender_data_queue);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(LOG_PRODUCER_OK, Add(client_, {{"i", std::to_string(i)}}));
    }
    ASSERT_TRUE(WaitForPosts(1));
    EXPECT_EQ(10u, DecodeUpload(Posts()[0]).logs.size());
    ASSERT_TRUE(WaitForBuffered(manager_, 0));
}

TEST_F(ProducerTest, AddAfterDestructionBeganIsInvalid) {
    Start();
    // Clears the flag by hand to imitate a destruction under way. The producer itself is still
    // whole, so TearDown can destroy it as usual.
    client_->valid_flag.store(0);
    EXPECT_EQ(LOG_PRODUCER_INVALID, Add(client_, {{"a", "1"}}));
    EXPECT_EQ(LOG_PRODUCER_INVALID, Add(nullptr, {{"a", "1"}}));
}

}  // namespace
