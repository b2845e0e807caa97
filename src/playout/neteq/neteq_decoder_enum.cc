/*
 * Maps codec ids to SDP formats and tells which ids can be used. Both functions are pure and work
 * from the id alone, so they need no lock and no setup. They answer separate questions: an id may
 * have a format here and still be reported as unsupported, as iLBC and iSAC are.
 */
#include "playout/neteq/neteq_decoder_enum.h"

namespace webrtc {

// Each case gives the format name, clock rate in Hz and channel count. Ids that share a name
// differ in rate or channels, so the name alone does not lead back to one id: "l16" at 16000 Hz is
// kDecoderPCM16Bwb with one channel and kDecoderPCM16Bwb_2ch with two.
std::optional<SdpAudioFormat> NetEqDecoderToSdpAudioFormat(NetEqDecoder nd) {
    switch (nd) {
        case NetEqDecoder::kDecoderPCMu:
            return SdpAudioFormat("pcmu", 8000, 1);
        case NetEqDecoder::kDecoderPCMa:
            return SdpAudioFormat("pcma", 8000, 1);
        case NetEqDecoder::kDecoderPCMu_2ch:
            return SdpAudioFormat("pcmu", 8000, 2);
        case NetEqDecoder::kDecoderPCMa_2ch:
            return SdpAudioFormat("pcma", 8000, 2);
        case NetEqDecoder::kDecoderILBC:
            return SdpAudioFormat("ilbc", 8000, 1);
        case NetEqDecoder::kDecoderISAC:
            return SdpAudioFormat("isac", 16000, 1);
        case NetEqDecoder::kDecoderISACswb:
            return SdpAudioFormat("isac", 32000, 1);
        case NetEqDecoder::kDecoderPCM16B:
            return SdpAudioFormat("l16", 8000, 1);
        case NetEqDecoder::kDecoderPCM16Bwb:
            return SdpAudioFormat("l16", 16000, 1);
        case NetEqDecoder::kDecoderPCM16Bswb32kHz:
            return SdpAudioFormat("l16", 32000, 1);
        case NetEqDecoder::kDecoderPCM16Bswb48kHz:
            return SdpAudioFormat("l16", 48000, 1);
        case NetEqDecoder::kDecoderPCM16B_2ch:
            return SdpAudioFormat("l16", 8000, 2);
        case NetEqDecoder::kDecoderPCM16Bwb_2ch:
            return SdpAudioFormat("l16", 16000, 2);
        case NetEqDecoder::kDecoderPCM16Bswb32kHz_2ch:
            return SdpAudioFormat("l16", 32000, 2);
        case NetEqDecoder::kDecoderPCM16Bswb48kHz_2ch:
            return SdpAudioFormat("l16", 48000, 2);
        case NetEqDecoder::kDecoderPCM16B_5ch:
            return SdpAudioFormat("l16", 8000, 5);
        case NetEqDecoder::kDecoderG722:
            return SdpAudioFormat("g722", 16000, 1);
        case NetEqDecoder::kDecoderG722_2ch:
            return SdpAudioFormat("g722", 16000, 2);
        case NetEqDecoder::kDecoderRED:
            return SdpAudioFormat("red", 8000, 1);
        case NetEqDecoder::kDecoderAVT:
            return SdpAudioFormat("telephone-event", 8000, 1);
        case NetEqDecoder::kDecoderAVT16kHz:
            return SdpAudioFormat("telephone-event", 16000, 1);
        case NetEqDecoder::kDecoderAVT32kHz:
            return SdpAudioFormat("telephone-event", 32000, 1);
        case NetEqDecoder::kDecoderAVT48kHz:
            return SdpAudioFormat("telephone-event", 48000, 1);
        case NetEqDecoder::kDecoderCNGnb:
            return SdpAudioFormat("cn", 8000, 1);
        case NetEqDecoder::kDecoderCNGwb:
            return SdpAudioFormat("cn", 16000, 1);
        case NetEqDecoder::kDecoderCNGswb32kHz:
            return SdpAudioFormat("cn", 32000, 1);
        case NetEqDecoder::kDecoderCNGswb48kHz:
            return SdpAudioFormat("cn", 48000, 1);
        // An arbitrary decoder has no fixed format, so callers must handle an empty result even
        // for a listed id.
        case NetEqDecoder::kDecoderArbitrary:
            return std::nullopt;
        case NetEqDecoder::kDecoderOpus:
            return SdpAudioFormat("opus", 48000, 1);
        case NetEqDecoder::kDecoderOpus16kHz:
            return SdpAudioFormat("opus", 16000, 1);
        case NetEqDecoder::kDecoderOpus_2ch:
            // The only entry with a format parameter. It requests stereo explicitly, in addition
            // to the channel count of 2.
            return SdpAudioFormat("opus", 48000, 2, {{"stereo", "1"}});
        case NetEqDecoder::kDecoderAAC44kHz:
            return SdpAudioFormat("aac", 44100, 1);
        case NetEqDecoder::kDecoderAAC44kHz_2ch:
            return SdpAudioFormat("aac", 44100, 2);
        case NetEqDecoder::kDecoderAAC48kHz:
            return SdpAudioFormat("aac", 48000, 1);
        case NetEqDecoder::kDecoderAAC48kHz_2ch:
            return SdpAudioFormat("aac", 48000, 2);
    }
    // Reached when an integer outside the enumerators was cast to NetEqDecoder. The switch has no
    // default, which lets compilers warn when a new enumerator lacks a case.
    return std::nullopt;
}

bool CodecSupported(NetEqDecoder codec_type) {
    // The range test works on the integer because a cast can produce an id that is not listed. For
    // example 28 (Opus) passes, 5 (iSAC) is inside the range but excluded by name, and 35 fails.
    // The bound 34 is the last enumerator and must move when one is appended.
    const int id = static_cast<int>(codec_type);
    return id >= 0 && id <= 34 && codec_type != NetEqDecoder::kDecoderILBC &&
           codec_type != NetEqDecoder::kDecoderISAC && codec_type != NetEqDecoder::kDecoderISACswb;
}

}  // namespace webrtc
