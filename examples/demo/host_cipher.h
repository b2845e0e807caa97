// The host's AES cipher for encrypted streams, on mbed TLS: AES-CBC decryption that chains
// through the IV buffer the library passes with every block.
#pragma once

namespace demo {

// Hands the four cipher callbacks to the library (process-wide; before the subscribe open).
// VEXNET_OK, or the library's result code of the first call it refused.
int InstallHostCipher();
// Cipher contexts created by the library and not yet freed.
int HostCipherLiveContexts();

}  // namespace demo
