// Key-info packets from the SFU, and the encrypted media frames the decryptor walks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/aes_dec.h"
#include "session/aes_key_manager.h"

namespace {

// Its address is the non-null context handed out by Create; the callbacks keep no state in it.
int gContext;

void* Create() { return &gContext; }
int Init(void*, const uint8_t*, int) { return 0; }
// A fixed XOR replaces the cipher: the output has the input's length, and every input byte is read
// and every output byte written.
int Decrypt(void*, const uint8_t* in, uint8_t* out, int length, uint8_t*) {
    for (int i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(in[i] ^ 0xA5);
    }
    return 0;
}
void Free(void*) {}

// A complete key for msid "f", key id 1, with its plaintext.
void AddFuzzKey() {
    const std::string info = "key=a;IV=b";
    std::vector<uint8_t> p = {1, 0, 2, 0, 1, 2, 0, 2, 0, 1, 3, 0, 2, 0, 0, 4, 0};
    // This length covers the 11 zero bytes and the text that follow: 11 + 10 = 21. It must change
    // with either of them.
    p.push_back(static_cast<uint8_t>(11 + info.size()));
    p.insert(p.end(), 11, 0);
    p.insert(p.end(), info.begin(), info.end());
    p.insert(p.end(), {5, 0, 1, 'f'});
    Plexa::AesKeyManager::GetInstance()->AddKeyInfo(nullptr, p.data(), static_cast<int>(p.size()));
    // The msid and key id have to match those in the packet above and in the Decrypt calls below.
    Plexa::AesKeyManager::GetInstance()->SetKey(nullptr, "f", 1, "%01%02");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A function-local static runs its initialiser once per process, so the callbacks are
    // registered before the first AesDec is built.
    static bool once = [] {
        Plexa::AesDec::SetFunc(reinterpret_cast<void*>(&Create), reinterpret_cast<void*>(&Init),
                               reinterpret_cast<void*>(&Decrypt), reinterpret_cast<void*>(&Free));
        return true;
    }();
    (void)once;
    if (size == 0) {
        return 0;
    }
    Plexa::AesKeyManager* keys = Plexa::AesKeyManager::GetInstance();
    // The first byte picks the path: below 0x80 the input is a series of key packets, otherwise it
    // is a media frame whose kind is bit 0, so 0x81 means kind 1.
    if (data[0] < 0x80) {
        // Packets, each behind a 2-byte length, so that pieces of one key can meet.
        size_t pos = 1;
        while (pos + 2 <= size) {
            size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
            pos += 2;
            // A length beyond the input is cut to the rest: 300 announced with 10 bytes left gives
            // a 10-byte packet.
            len = len < size - pos ? len : size - pos;
            std::vector<uint8_t> packet(data + pos, data + pos + len);
            keys->AddKeyInfo(nullptr, packet.data(), static_cast<int>(packet.size()));
            pos += len;
        }
        // The manager is shared by the whole process, so partial keys are dropped before the next
        // input.
        keys->ClearKey(nullptr);
        return 0;
    }
    std::vector<uint8_t> rest(data + 1, data + size);
    keys->ClearKey(nullptr);
    AddFuzzKey();
    Plexa::AesDec dec(nullptr);
    int kind = data[0] & 1;
    // Copied before the first Decrypt gets a writable pointer to rest, so both overloads start
    // from the same bytes.
    std::vector<uint8_t> copy = rest;
    int outLength = 0;
    dec.Decrypt("f", rest.data(), static_cast<int>(rest.size()), 1, kind, &outLength);
    dec.Decrypt("f", copy, 1, kind);
    return 0;
}
