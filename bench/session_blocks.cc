/*
 * Times three building blocks of a media session: decrypting a video frame, adding key information
 * and mapping a video timestamp to a presentation time. A trivial XOR stands in for the cipher, so
 * the decrypt figure shows the handling around it and not real AES cost. The key manager is a
 * process-wide singleton shared by two of the benchmarks, so each clears it before and after use.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/aes_dec.h"
#include "session/aes_key_manager.h"
#include "session/av_sync.h"
#include "session/packet_statistics.h"

namespace {

// Only its address matters: it gives Create a non-null context to return.
int gContext;
void* Create() { return &gContext; }
int Init(void*, const uint8_t*, int) { return 0; }
int Xor(void*, const uint8_t* in, uint8_t* out, int length, uint8_t*) {
    for (int i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(in[i] ^ 0x3C);
    }
    return 0;
}
void Free(void*) {}

// Builds records of a tag byte, a two-byte length with the high byte first, and the value. Tag 4
// holds 11 zero bytes plus the 56-character text, so its length is 67. The high length byte is
// fixed at 0, which limits msid to 255 characters.
std::vector<uint8_t> KeyInfo(int keyId, const std::string& msid) {
    const std::string info = "key=0123456789abcdef;IV=00112233445566778899aabbccddeeff";
    std::vector<uint8_t> p = {1,
                              0,
                              2,
                              static_cast<uint8_t>(keyId >> 8),
                              static_cast<uint8_t>(keyId),
                              2,
                              0,
                              2,
                              0,
                              1,
                              3,
                              0,
                              2,
                              0,
                              0,
                              4,
                              0};
    p.push_back(static_cast<uint8_t>(11 + info.size()));
    p.insert(p.end(), 11, 0);
    p.insert(p.end(), info.begin(), info.end());
    p.insert(p.end(), {5, 0, static_cast<uint8_t>(msid.size())});
    p.insert(p.end(), msid.begin(), msid.end());
    return p;
}

// One H.264 frame of a parameter-set unit and one IDR slice of `range(0)` bytes.
void BM_DecryptVideoFrame(benchmark::State& state) {
    // The casts to void* discard the signatures, so the compiler cannot check that the order and
    // parameter types of the four functions match what SetFunc expects.
    Plexa::AesDec::SetFunc(reinterpret_cast<void*>(&Create), reinterpret_cast<void*>(&Init),
                           reinterpret_cast<void*>(&Xor), reinterpret_cast<void*>(&Free));
    Plexa::AesKeyManager* keys = Plexa::AesKeyManager::GetInstance();
    keys->ClearKey(nullptr);
    std::vector<uint8_t> p = KeyInfo(1, "bench");
    // The stream name and key id 1 have to agree across the key record, SetKey and Decrypt.
    keys->AddKeyInfo(nullptr, p.data(), static_cast<int>(p.size()));
    keys->SetKey(nullptr, "bench", 1, "%01%02%03%04");
    std::vector<uint8_t> frame = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0, 0, 0, 1, 0x65};
    for (int64_t i = 0; i < state.range(0); ++i) {
        // Values run from 1 to 251 and never reach zero, so the slice contains no accidental start
        // code.
        frame.push_back(static_cast<uint8_t>(1 + i % 251));
    }
    Plexa::AesDec dec(nullptr);
    std::vector<uint8_t> work;
    for (auto _ : state) {
        // Every iteration decrypts the same input, whatever Decrypt does to its buffer. The copy
        // is part of the measured time.
        work = frame;
        benchmark::DoNotOptimize(dec.Decrypt("bench", work, 1, 1));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
    keys->ClearKey(nullptr);
}
BENCHMARK(BM_DecryptVideoFrame)->Arg(1500)->Arg(30000)->Arg(200000);

void BM_AddKeyInfo(benchmark::State& state) {
    Plexa::AesKeyManager* keys = Plexa::AesKeyManager::GetInstance();
    keys->ClearKey(nullptr);
    int keyId = 0;
    for (auto _ : state) {
        // The mask cycles ids through 0 to 32767, so they fit the two-byte field and repeat after
        // that. Building the record is timed too.
        std::vector<uint8_t> p = KeyInfo(keyId++ & 0x7FFF, "bench");
        benchmark::DoNotOptimize(keys->AddKeyInfo(nullptr, p.data(), static_cast<int>(p.size())));
    }
    keys->ClearKey(nullptr);
}
BENCHMARK(BM_AddKeyInfo);

void BM_AVSyncVideoPts(benchmark::State& state) {
    vexqorm::AVPacketsStatistcs stats(nullptr);
    AVSync sync(nullptr, &stats, true);
    // One packet at timestamp 2^32 gives the sync object a reference; the queries start at that
    // same value and move on by 3000 without further packets.
    sync.onPacketReceived(0, AVSync::kVideoKind, 4294967296LL, 1000000);
    int64_t uts = 4294967296LL;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sync.getVideoPtsWithUts(uts));
        uts += 3000;
    }
}
BENCHMARK(BM_AVSyncVideoPts);

}  // namespace
