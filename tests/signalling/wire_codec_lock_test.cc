/*
 * Exercises one codec object from several threads and from inside its own callback. A parsed
 * connect response reaches the handler, which calls back into the same codec to build an
 * acknowledgement and stores the outcome in plain vectors. The tests look for a nested build that
 * hangs or disturbs the delivered record, for packets damaged by parallel use, and for callbacks
 * that arrive after the handler was removed. The codec is created first and the handler registered
 * afterwards, because the handler needs the codec's address.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "signalling/wire/brix_rtcp_app.h"
#include "wire_hex_test.h"

namespace {

using namespace brix;
using wire_test::Hex;
using wire_test::ToHex;

constexpr uint32_t kSsrc = 0x01020304;

// Answers every final response from inside the callback, as the signalling socket does.
class AcknowledgingHandler : public BrixRtcpAppInterface::BrixRtcpAppHandlerInterface {
public:
    explicit AcknowledgingHandler(BrixRtcpApp* codec) : mCodec(codec) {}

    void OnRequest(RtcpAppMsg&) override {}
    void OnTempResponse(RtcpAppMsg&) override {}
    void OnMobility() override {}
    // The cast holds just for connect responses, the kind these tests parse. The vectors have no
    // lock, so with several readers they depend on the codec delivering one callback at a time.
    void OnFinalResponse(RtcpAppMsg& msg) override {
        auto* rsp = static_cast<RtcpAppRspConnect*>(msg.body);
        RtcpAppMsg ack;
        ack.msg_id = msg.msg_id;
        ack.sub_type = msg.sub_type;
        ack.msg_type = kBrixRtcpAppFinalRspAck;
        ack.body = rsp;
        uint8_t out[64];
        // ParseRtcpApp is still on the stack here, so a non-recursive lock held across the
        // callback would hang.
        const size_t length = mCodec->BuildRtcpApp(ack, out, sizeof(out));
        acks.push_back(ToHex(out, length));
        // The delivered record is untouched by the nested build.
        codes.push_back(rsp->code);
        traces.push_back(rsp->traceid.ToString());
        calls.fetch_add(1);
    }

    std::vector<std::string> acks;
    std::vector<uint16_t> codes;
    std::vector<std::string> traces;
    std::atomic<int> calls{0};

private:
    BrixRtcpApp* mCodec;
};

// Id 0x64 = 100, code 0x00C8 = 200. The elements add 5 + 6 bytes to a 16-byte header, so one FF
// pads 27 to 28 and the length word is 28 / 4 - 1 = 6.
const char kConnectResponse[] =
    "80 CC 00 06 AA BB CC DD 43 4F 4E 00 02 01 00 64 01 00 02 00 C8 06 00 03 74 2D 31 FF";

TEST(WireCodecLock, HandlerMayBuildFromInsideTheCallback) {
    BrixRtcpApp codec(nullptr, kSsrc);
    AcknowledgingHandler handler(&codec);
    codec.RegisterHandler(&handler);
    const auto bytes = Hex(kConnectResponse);
    ASSERT_TRUE(codec.ParseRtcpApp(bytes.data(), bytes.size()));
    ASSERT_EQ(handler.acks.size(), 1u);
    EXPECT_EQ(handler.acks[0], "80 CC 00 03 01 02 03 04 43 4F 4E 00 02 03 00 64");
    EXPECT_EQ(handler.codes[0], 200);
    EXPECT_EQ(handler.traces[0], "t-1");
}

TEST(WireCodecLock, ConcurrentBuildsAndParsesKeepEveryPacketIntact) {
    BrixRtcpApp codec(nullptr, kSsrc);
    AcknowledgingHandler handler(&codec);
    codec.RegisterHandler(&handler);
    constexpr int kRounds = 300;
    std::atomic<int> wrong{0};

    std::vector<std::thread> builders;
    for (uint16_t t = 0; t < 4; ++t) {
        builders.emplace_back([&codec, &wrong, t] {
            RtcpAppReqStop stop;
            // Urls run from "a" to "dddd", giving 25 to 28 bytes that pad to 28 for every builder,
            // so a mix-up between threads shows in the memcmp, not in the length.
            stop.url = std::string(1 + t, static_cast<char>('a' + t));
            RtcpAppMsg msg;
            msg.sub_type = kBrixRtcpAppStop;
            msg.msg_type = kBrixRtcpAppRequest;
            msg.msg_id = t;
            msg.body = &stop;
            uint8_t first[64];
            const size_t expected_length = codec.BuildRtcpApp(msg, first, sizeof(first));
            for (int i = 0; i < kRounds; ++i) {
                uint8_t out[64];
                const size_t length = codec.BuildRtcpApp(msg, out, sizeof(out));
                if (length != expected_length || std::memcmp(out, first, length) != 0) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    std::thread reader([&codec] {
        const auto bytes = Hex(kConnectResponse);
        for (int i = 0; i < kRounds; ++i) {
            codec.ParseRtcpApp(bytes.data(), bytes.size());
        }
    });
    for (std::thread& builder : builders) {
        builder.join();
    }
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_EQ(handler.acks.size(), static_cast<size_t>(kRounds));
    for (const std::string& ack : handler.acks) {
        EXPECT_EQ(ack, "80 CC 00 03 01 02 03 04 43 4F 4E 00 02 03 00 64");
    }
}

TEST(WireCodecLock, NoCallbackAfterDeRegisterReturns) {
    BrixRtcpApp codec(nullptr, kSsrc);
    AcknowledgingHandler handler(&codec);
    codec.RegisterHandler(&handler);
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            const auto bytes = Hex(kConnectResponse);
            while (!stop.load()) {
                codec.ParseRtcpApp(bytes.data(), bytes.size());
                started.store(true);
            }
        });
    }
    // One parse must have returned first, so that a callback has already run and the count below
    // is above zero.
    while (!started.load()) {
        std::this_thread::yield();
    }
    codec.DeRegisterHandler();
    // Readers are still parsing. The count is final only if DeRegisterHandler waits for a callback
    // in progress; a late one would raise it after this read.
    const int after_deregister = handler.calls.load();
    stop.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(handler.calls.load(), after_deregister);
    EXPECT_GT(after_deregister, 0);
}

}  // namespace
