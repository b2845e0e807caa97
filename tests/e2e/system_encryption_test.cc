// Encrypted streams: the loopback server encrypts what it relays and announces the key in
// key-info packets; the library asks the host for the key with engine message 106, the host
// fetches the plaintext key from the server's key service and hands it back with
// vex_net_set_aes_key, and decrypts through its mbed TLS cipher callbacks.

#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace systest
