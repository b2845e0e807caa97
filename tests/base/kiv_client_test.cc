/*
 * Checks the record queue behind KivClient: how many records it keeps, whether clients on
 * different threads reach the same service, and whether concurrent adds are all counted. Records
 * go in through AddLog on a client and come out through TakeLog on the static mService, so a test
 * that counts them empties the queue with Drain first.
 */
#include "telemetry/kiv_client.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<std::string, std::string> Record(int i) {
    return {{"msgid", std::to_string(i)}, {"args", "n=" + std::to_string(i) + "&"}};
}

void Drain() {
    // TakeLog returns false once nothing is left, which ends the loop; passing null takes a record
    // without handing it back.
    while (KivClient::mService->TakeLog(nullptr)) {
    }
}

TEST(KivClientTest, KeepsTheNewest99Records) {
    KivClient client;
    client.Init();
    Drain();
    for (int i = 0; i < 150; ++i) {
        auto record = Record(i);
        client.AddLog(&record);
    }
    client.AddLog(nullptr);
    std::vector<int> kept;
    std::map<std::string, std::string> taken;
    while (KivClient::mService->TakeLog(&taken)) {
        kept.push_back(std::stoi(taken["msgid"]));
    }
    ASSERT_EQ(99u, kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        // With 150 adds and room for 99, ids 0 to 50 are pushed out, so the first id taken is 51
        // and the last is 149.
        EXPECT_EQ(static_cast<int>(51 + i), kept[i]);
    }
    client.DeInit();
}

TEST(KivClientTest, ClientsMadeOnManyThreadsShareOneService) {
    std::vector<KivService*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            KivClient client;
            client.Init();
            seen[i] = KivClient::mService;
            client.DeInit();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<KivService*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(1u, distinct.size());
    EXPECT_NE(nullptr, *distinct.begin());
}

TEST(KivClientTest, RecordsAddedFromManyThreadsAreAllCountedOnce) {
    KivClient client;
    Drain();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&client, t] {
            for (int i = 0; i < 20; ++i) {
                // Four threads adding 20 records each give 80, below the limit of 99, so none may
                // be pushed out.
                auto record = Record(t * 100 + i);
                client.AddLog(&record);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    int count = 0;
    while (KivClient::mService->TakeLog(nullptr)) {
        ++count;
    }
    EXPECT_EQ(80, count);
}

}  // namespace
