#pragma once

// A host AES cipher on mbed TLS (AES-CBC, chaining through the IV buffer the engine passes),
// and the publisher-side encryptor that lays out encrypted H.264 and AAC frames the way the
// stream carries them.

#include <cstdint>
#include <string>
#include <vector>

#include "testsfu/sample_encryptor.h"

namespace vextest {

// The four host cipher callbacks, ready for Plexa::AesDec::SetFunc.
void* TestAesCreate();
int TestAesInit(void* context, const uint8_t* key, int keyLength);
int TestAesDecrypt(void* context, const uint8_t* in, uint8_t* out, int length, uint8_t* iv);
void TestAesFree(void* context);
// Contexts created and not yet freed.
int TestAesLiveContexts();

// The encryptor lives with the loopback media server, which encrypts relayed streams.
using TestEncryptor = testsfu::SampleEncryptor;
using testsfu::H264Escape;
using testsfu::H264Unescape;

}  // namespace vextest
