// Encrypted streams: the loopback server encrypts what it relays and announces the key in
// key-info packets; the library asks the host for the key with engine message 106, the host
// fetches the plaintext key from the server's key service and hands it back with
// vex_net_set_aes_key, and decrypts through its mbed TLS cipher callbacks.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "demo/host_cipher.h"
#include "system_host.h"
#include "testsfu/key_service.h"

namespace systest {
namespace {

using std::chrono::seconds;

TEST(SystemEncryption, HostReadsThePlaintextThatWasPublished) {
    LoopbackServer server;
    testsfu::KeyService keys(testsfu::RandomKey());
    const std::vector<uint8_t> content_key = testsfu::RandomKey();
    ASSERT_EQ(16u, content_key.size());
    const std::string base = "rtmp://127.0.0.1/live/encrypted";
    // The key info arrives in two pieces, which the library joins before it asks.
    ASSERT_TRUE(server.sfu().EncryptStream(base, 7, content_key, keys.WrapKey(content_key), 2));
    ASSERT_EQ(0, demo::InstallHostCipher());

    const std::string url = server.Url("encrypted");
    Publisher pub(url);
    ASSERT_TRUE(pub.ok()) << pub.error();
    pub.Start();
    Player player(url);
    ASSERT_TRUE(player.ok()) << player.error();

    // One fetch per encrypted track (audio and video msid); each is answered as it comes.
    size_t answered = 0;
    std::string failure;
    auto answer_fetches = [&] {
        const std::vector<std::string> fetches = player.messages().Texts(106);
        for (; answered < fetches.size(); ++answered) {
            const std::string& fetch = fetches[answered];
            if (fetch.find("Msid:") != 0 ||
                fetch.find(";KeyID:7;KeyInfo:key=") == std::string::npos) {
                failure = "unexpected fetch text: " + fetch;
                continue;
            }
            const std::string answer = keys.Answer("key " + fetch);
            if (answer.find("ok ") != 0) {
                failure = "key service: " + answer;
                continue;
            }
            std::string key_text =
                fetch.substr(0, fetch.find(";KeyInfo:")) + ";Plaintext:" + answer.substr(3);
            if (player.connection()->Ioctl("set_aes_key", &key_text[0]) != 0) {
                failure = "set_aes_key refused the key";
            }
        }
        return player.video_count() >= 60;
    };
    ASSERT_TRUE(WaitUntil(answer_fetches, seconds(30)))
        << "video read: " << player.video_count() << ", fetches: " << answered;
    EXPECT_EQ("", failure);
    EXPECT_GE(answered, 1u);
    player.StopReading();
    pub.Stop();
    const std::vector<ReadVideo> video = player.Video();
    int identical = 0;
    for (const ReadVideo& v : video) identical += pub.Wrote(v.bytes) ? 1 : 0;
    // No frame reaches the host still encrypted: every one equals its plaintext.
    EXPECT_EQ(static_cast<int>(video.size()), identical);
    const DecodeResult decoded = DecodeH264(video);
    EXPECT_EQ(0, decoded.errors);
    EXPECT_EQ(static_cast<int>(video.size()), decoded.pictures);
}

// Answers the key fetches (message 106) that reach one connection's host, through that same
// connection, and keeps the key ids it was asked for.
class KeyAnswerer {
public:
    KeyAnswerer(Player& player, const testsfu::KeyService& keys) : mPlayer(player), mKeys(keys) {}

    void Poll() {
        const std::vector<std::string> fetches = mPlayer.messages().Texts(106);
        for (; mAnswered < fetches.size(); ++mAnswered) {
            const std::string& fetch = fetches[mAnswered];
            const size_t id = fetch.find(";KeyID:");
            const size_t info = fetch.find(";KeyInfo:");
            if (fetch.find("Msid:") != 0 || id == std::string::npos || info == std::string::npos) {
                mFailure = "unexpected fetch text: " + fetch;
                continue;
            }
            mKeyIds.push_back(std::stoi(fetch.substr(id + 7, info - id - 7)));
            const std::string answer = mKeys.Answer("key " + fetch);
            if (answer.find("ok ") != 0) {
                mFailure = "key service: " + answer;
                continue;
            }
            std::string key_text = fetch.substr(0, info) + ";Plaintext:" + answer.substr(3);
            if (mPlayer.connection()->Ioctl("set_aes_key", &key_text[0]) != 0) {
                mFailure = "set_aes_key refused key " + std::to_string(mKeyIds.back());
            }
        }
    }
    // Whether every fetch this host got asked for one of `ids`.
    bool OnlyAskedFor(const std::vector<int>& ids) const {
        for (int id : mKeyIds) {
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) return false;
        }
        return true;
    }
    bool AskedFor(int id) const {
        return std::find(mKeyIds.begin(), mKeyIds.end(), id) != mKeyIds.end();
    }
    size_t fetches() const { return mKeyIds.size(); }
    std::string Asked() const {
        std::string text;
        for (int id : mKeyIds) text += std::to_string(id) + " ";
        return text;
    }
    const std::string& failure() const { return mFailure; }

private:
    Player& mPlayer;
    const testsfu::KeyService& mKeys;
    size_t mAnswered = 0;
    std::vector<int> mKeyIds;
    std::string mFailure;
};

// Two encrypted connections in one process, each playing its own stream under its own key
// ids: each host is asked only for its own keys. Closing one leaves the other its keys: its
// stream going back to a key announced before the close, with no new key info, still
// decrypts, and its host is not asked again. The other's key rotation after that is asked of
// its own host and applied.
TEST(SystemEncryption, ClosingOneConnectionLeavesTheOtherItsKeys) {
    LoopbackServer server;
    testsfu::KeyService keys(testsfu::RandomKey());
    const std::vector<uint8_t> key_a = testsfu::RandomKey();
    const std::vector<uint8_t> key_b = testsfu::RandomKey();
    const std::vector<uint8_t> second_a = testsfu::RandomKey();
    const std::vector<uint8_t> rotated_a = testsfu::RandomKey();
    const std::string base = "rtmp://127.0.0.1/live/";
    ASSERT_TRUE(server.sfu().EncryptStream(base + "key-a", 7, key_a, keys.WrapKey(key_a)));
    ASSERT_TRUE(server.sfu().EncryptStream(base + "key-b", 5, key_b, keys.WrapKey(key_b)));
    ASSERT_EQ(0, demo::InstallHostCipher());

    Publisher pub_a(server.Url("key-a"));
    Publisher pub_b(server.Url("key-b"));
    ASSERT_TRUE(pub_a.ok()) << pub_a.error();
    ASSERT_TRUE(pub_b.ok()) << pub_b.error();
    pub_a.Start();
    pub_b.Start();
    Player player_a(server.Url("key-a"));
    ASSERT_TRUE(player_a.ok()) << player_a.error();
    auto player_b = std::make_unique<Player>(server.Url("key-b"));
    ASSERT_TRUE(player_b->ok()) << player_b->error();
    KeyAnswerer host_a(player_a, keys);
    auto host_b = std::make_unique<KeyAnswerer>(*player_b, keys);

    ASSERT_TRUE(WaitUntil(
        [&] {
            host_a.Poll();
            host_b->Poll();
            return player_a.video_count() >= 30 && player_b->video_count() >= 30;
        },
        seconds(30)))
        << "video read: " << player_a.video_count() << " and " << player_b->video_count()
        << "; A asked for " << host_a.Asked() << "; B asked for " << host_b->Asked();
    EXPECT_TRUE(host_a.OnlyAskedFor({7})) << host_a.Asked();
    EXPECT_TRUE(host_b->OnlyAskedFor({5})) << host_b->Asked();
    EXPECT_EQ("", host_b->failure());

    // A holds a second key before B goes, and decrypts with it.
    ASSERT_TRUE(server.sfu().EncryptStream(base + "key-a", 9, second_a, keys.WrapKey(second_a)));
    const int before_second = player_a.video_count();
    ASSERT_TRUE(WaitUntil(
        [&] {
            host_a.Poll();
            host_b->Poll();
            return host_a.AskedFor(9) && player_a.video_count() >= before_second + 30;
        },
        seconds(30)))
        << "video read since the second key: " << player_a.video_count() - before_second
        << "; A asked for " << host_a.Asked();

    host_b.reset();
    player_b.reset();
    pub_b.Stop();

    // A's stream goes back to its first key, announced before the close: A decrypts it with
    // the key it holds, and its host is not asked for one.
    const size_t fetches_before_close = host_a.fetches();
    ASSERT_TRUE(server.sfu().ReuseStreamKey(base + "key-a", 7, key_a));
    const int read_at_reuse = player_a.video_count();
    ASSERT_TRUE(WaitUntil(
        [&] {
            host_a.Poll();
            return player_a.video_count() >= read_at_reuse + 60;
        },
        seconds(20)))
        << "video read since the first key came back: " << player_a.video_count() - read_at_reuse
        << "; A asked for " << host_a.Asked();
    EXPECT_EQ(fetches_before_close, host_a.fetches()) << "A asked for " << host_a.Asked();

    // A's stream changes its key after B is gone: A's host is asked for the new key and A
    // goes on reading with it.
    ASSERT_TRUE(server.sfu().EncryptStream(base + "key-a", 8, rotated_a, keys.WrapKey(rotated_a)));
    const int before = player_a.video_count();
    ASSERT_TRUE(WaitUntil(
        [&] {
            host_a.Poll();
            return host_a.AskedFor(8) && player_a.video_count() >= before + 60;
        },
        seconds(30)))
        << "video read since the rotation: " << player_a.video_count() - before << "; A asked for "
        << host_a.Asked();
    EXPECT_TRUE(host_a.OnlyAskedFor({7, 9, 8})) << host_a.Asked();
    EXPECT_EQ("", host_a.failure());
    player_a.StopReading();
    pub_a.Stop();
    const std::vector<ReadVideo> video = player_a.Video();
    int identical = 0;
    for (const ReadVideo& v : video) identical += pub_a.Wrote(v.bytes) ? 1 : 0;
    EXPECT_EQ(static_cast<int>(video.size()), identical);
}

}  // namespace
}  // namespace systest
