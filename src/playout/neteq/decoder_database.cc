/*
 * Maps RTP payload types to codec entries and hands out the decoder for each. An entry is
 * registered first, from a codec map, a known codec type, a format or a caller's own decoder, and
 * its factory decoder is built only when something asks for it. One speech type and one
 * comfort-noise type can be active at a time, with -1 meaning none, and removing an entry also
 * clears its active mark. Comfort noise has no AudioDecoder: the database keeps a single
 * ComfortNoiseDecoder for it.
 */
#include "playout/neteq/decoder_database.h"

#include <utility>

#include "playout/base/checks.h"
#include "playout/base/logging.h"
#include "playout/neteq/comfort_noise_decoder.h"

namespace webrtc {

// The factory is kept as a plain pointer and used later by GetDecoder, so it must outlive the
// entry. The database ensures this by holding its own reference in decoder_factory_.
DecoderDatabase::DecoderInfo::DecoderInfo(const SdpAudioFormat& audio_format,
                                          AudioDecoderFactory* factory,
                                          const std::string& codec_name)
    : name_(codec_name),
      audio_format_(audio_format),
      factory_(factory),
      external_decoder_(nullptr),
      subtype_(SubtypeFromFormat(audio_format)) {
    // GetDecoder returns null for comfort noise, so its rate has to be taken from the format.
    if (subtype_ == Subtype::kComfortNoise) {
        cng_sample_rate_hz_ = audio_format_.clockrate_hz;
    }
}

DecoderDatabase::DecoderInfo::DecoderInfo(const SdpAudioFormat& audio_format,
                                          AudioDecoderFactory* factory)
    : DecoderInfo(audio_format, factory, audio_format.name) {}

// The subtype is kNormal whatever the format's name, because GetDecoder returns null for the other
// subtypes and would hide the external decoder. The entry does not own that decoder, so the caller
// must keep it alive.
DecoderDatabase::DecoderInfo::DecoderInfo(const SdpAudioFormat& audio_format, AudioDecoder* ext_dec,
                                          const std::string& codec_name)
    : name_(codec_name),
      audio_format_(audio_format),
      factory_(nullptr),
      external_decoder_(ext_dec),
      subtype_(Subtype::kNormal) {
    // A null pointer stops the process here; InsertExternal turns it into an error code
    // beforehand.
    RTC_CHECK(ext_dec);
}

// The map is filled by moving temporary entries into it.
DecoderDatabase::DecoderInfo::DecoderInfo(DecoderInfo&&) = default;
DecoderDatabase::DecoderInfo::~DecoderInfo() = default;

// Only the name decides. An unrecognised name also becomes kNormal, and whether a decoder exists
// for it shows only when GetDecoder asks the factory.
DecoderDatabase::DecoderInfo::Subtype DecoderDatabase::DecoderInfo::SubtypeFromFormat(
    const SdpAudioFormat& format) {
    if (CodecNameEquals(format.name, "CN")) {
        return Subtype::kComfortNoise;
    }
    if (CodecNameEquals(format.name, "telephone-event")) {
        return Subtype::kDtmf;
    }
    if (CodecNameEquals(format.name, "red")) {
        return Subtype::kRed;
    }
    return Subtype::kNormal;
}

// Builds the decoder on first use, despite being const, and returns the same one afterwards. If
// the factory yields null, nothing is remembered and the next call tries again, so callers must
// handle null even for kNormal entries.
AudioDecoder* DecoderDatabase::DecoderInfo::GetDecoder() const {
    if (subtype_ != Subtype::kNormal) {
        return nullptr;
    }
    if (external_decoder_) {
        return external_decoder_;
    }
    if (!decoder_ && factory_ != nullptr) {
        decoder_ = factory_->MakeAudioDecoder(audio_format_);
    }
    return decoder_.get();
}

// For a normal entry this may build the decoder, since its output rate can differ from the RTP
// clock rate: G.722 has a clock of 8000 but decodes at 16000.
int DecoderDatabase::DecoderInfo::SampleRateHz() const {
    if (IsDtmf()) {
        return audio_format_.clockrate_hz;
    }
    if (const AudioDecoder* decoder = GetDecoder()) {
        return decoder->SampleRateHz();
    }
    // An entry without a decoder: comfort noise has its rate, anything else its clock rate.
    return cng_sample_rate_hz_.value_or(audio_format_.clockrate_hz);
}

bool DecoderDatabase::DecoderInfo::IsType(const char* name) const {
    return CodecNameEquals(audio_format_.name, name);
}

bool DecoderDatabase::DecoderInfo::IsType(const std::string& name) const {
    return IsType(name.c_str());
}

DecoderDatabase::DecoderDatabase(const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory)
    : decoder_factory_(decoder_factory) {}

DecoderDatabase::~DecoderDatabase() = default;

bool DecoderDatabase::Empty() const { return decoders_.empty(); }

int DecoderDatabase::Size() const { return static_cast<int>(decoders_.size()); }

// Factory-built decoders die with their entries, so pointers obtained earlier become invalid. With
// the active type back at -1, the next SetActiveDecoder reports a new decoder even for the same
// payload type.
void DecoderDatabase::Reset() {
    decoders_.clear();
    active_decoder_type_ = -1;
    active_cng_decoder_type_ = -1;
}

// Entries whose format is unchanged keep their decoder and its state. With 0:A and 8:B registered,
// a new map of 0:A, 8:C and 9:D removes and re-adds 8, adds 9 and returns only 8: the result lists
// dropped or replaced types, not added ones.
std::vector<int> DecoderDatabase::SetCodecs(const std::map<int, SdpAudioFormat>& codecs) {
    std::vector<int> changed_payload_types;
    for (const auto& kv : decoders_) {
        const auto it = codecs.find(kv.first);
        if (it == codecs.end() || it->second != kv.second.GetFormat()) {
            changed_payload_types.push_back(kv.first);
        }
    }
    // Removal waits until the scan is over, because erasing inside that loop would invalidate its
    // iterator.
    for (const int pt : changed_payload_types) {
        Remove(static_cast<uint8_t>(pt));
    }
    for (const auto& kv : codecs) {
        // Tested before the cast to uint8_t, which would turn 256 into 0 and touch an unrelated
        // entry. Such types are skipped without an error.
        if (kv.first < 0 || kv.first > 127) {
            continue;
        }
        const uint8_t pt = static_cast<uint8_t>(kv.first);
        if (decoders_.find(pt) == decoders_.end()) {
            decoders_.emplace(pt, DecoderInfo(kv.second, decoder_factory_.get()));
        }
    }
    return changed_payload_types;
}

// Errors come in a fixed order: bad payload type, unsupported codec, then duplicate. The given
// name is only stored with the entry; its subtype follows from the codec's format.
int DecoderDatabase::RegisterPayload(uint8_t rtp_payload_type, NetEqDecoder codec_type,
                                     const std::string& name) {
    if (rtp_payload_type > 0x7F) {
        return kInvalidRtpPayloadType;
    }
    if (codec_type == NetEqDecoder::kDecoderArbitrary || !CodecSupported(codec_type)) {
        return kCodecNotSupported;
    }
    const std::optional<SdpAudioFormat> format = NetEqDecoderToSdpAudioFormat(codec_type);
    if (!format) {
        return kCodecNotSupported;
    }
    // The receive side registers again with every packet: a repeat builds nothing.
    if (decoders_.count(rtp_payload_type) != 0) {
        return kDecoderExists;
    }
    const auto ret =
        decoders_.emplace(rtp_payload_type, DecoderInfo(*format, decoder_factory_.get(), name));
    return ret.second ? kOK : kDecoderExists;
}

// A type already in use keeps its old format, even if the new one differs; replacing a format
// takes Remove first, or SetCodecs.
int DecoderDatabase::RegisterPayload(int rtp_payload_type, const SdpAudioFormat& audio_format) {
    if (rtp_payload_type < 0 || rtp_payload_type > 0x7F) {
        return kInvalidRtpPayloadType;
    }
    if (decoders_.count(static_cast<uint8_t>(rtp_payload_type)) != 0) {
        return kDecoderExists;
    }
    const auto ret = decoders_.emplace(static_cast<uint8_t>(rtp_payload_type),
                                       DecoderInfo(audio_format, decoder_factory_.get()));
    return ret.second ? kOK : kDecoderExists;
}

int DecoderDatabase::InsertExternal(uint8_t rtp_payload_type, NetEqDecoder codec_type,
                                    const std::string& codec_name, AudioDecoder* decoder) {
    if (rtp_payload_type > 0x7F) {
        return kInvalidRtpPayloadType;
    }
    if (!decoder) {
        return kInvalidPointer;
    }
    const std::optional<SdpAudioFormat> format = NetEqDecoderToSdpAudioFormat(codec_type);
    // A codec type without a format gets a placeholder with clock rate 0. SampleRateHz is not
    // affected, as it asks the external decoder.
    const SdpAudioFormat audio_format = format ? *format : SdpAudioFormat("arbitrary", 0, 0);
    const auto ret =
        decoders_.emplace(rtp_payload_type, DecoderInfo(audio_format, decoder, codec_name));
    return ret.second ? kOK : kDecoderExists;
}

int DecoderDatabase::Remove(uint8_t rtp_payload_type) {
    if (decoders_.erase(rtp_payload_type) == 0) {
        return kDecoderNotFound;
    }
    // Without this, registering another codec under the same number would leave it looking already
    // active, and SetActiveDecoder would not report it as new.
    if (active_decoder_type_ == rtp_payload_type) {
        active_decoder_type_ = -1;
    }
    if (active_cng_decoder_type_ == rtp_payload_type) {
        active_cng_decoder_type_ = -1;
    }
    return kOK;
}

void DecoderDatabase::RemoveAll() {
    decoders_.clear();
    active_decoder_type_ = -1;
    active_cng_decoder_type_ = -1;
}

// The result points into the map, so it is valid only until that entry is removed.
const DecoderDatabase::DecoderInfo* DecoderDatabase::GetDecoderInfo(
    uint8_t rtp_payload_type) const {
    const auto it = decoders_.find(rtp_payload_type);
    return it == decoders_.end() ? nullptr : &it->second;
}

// From no active type, choosing 0 sets the flag, choosing 0 again clears it, and choosing 8 sets
// it and drops the decoder of 0. For an unknown type the flag is left unwritten, so check the
// return value first.
int DecoderDatabase::SetActiveDecoder(uint8_t rtp_payload_type, bool* new_decoder) {
    const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
    if (!info) {
        return kDecoderNotFound;
    }
    // Comfort noise goes through SetActiveCngDecoder; passing it here stops the process.
    RTC_CHECK(!info->IsComfortNoise());
    *new_decoder = false;
    if (active_decoder_type_ < 0) {
        *new_decoder = true;
    } else if (active_decoder_type_ != rtp_payload_type) {
        // The previous codec starts afresh when it becomes active again.
        const DecoderInfo* old_info = GetDecoderInfo(static_cast<uint8_t>(active_decoder_type_));
        if (old_info) {
            old_info->DropDecoder();
        }
        *new_decoder = true;
    }
    active_decoder_type_ = rtp_payload_type;
    return kOK;
}

// Null does not only mean that no type is active: an active DTMF or RED entry, or a failed factory
// call, gives null too.
AudioDecoder* DecoderDatabase::GetActiveDecoder() const {
    if (active_decoder_type_ < 0) {
        return nullptr;
    }
    return GetDecoder(static_cast<uint8_t>(active_decoder_type_));
}

// Only records the type; the decoder is built in GetActiveCngDecoder. Choosing the active type
// again keeps the current noise model.
int DecoderDatabase::SetActiveCngDecoder(uint8_t rtp_payload_type) {
    if (!GetDecoderInfo(rtp_payload_type)) {
        return kDecoderNotFound;
    }
    if (active_cng_decoder_type_ >= 0 && active_cng_decoder_type_ != rtp_payload_type) {
        // Another comfort-noise type starts from a fresh noise model.
        active_cng_decoder_.reset();
    }
    active_cng_decoder_type_ = rtp_payload_type;
    return kOK;
}

ComfortNoiseDecoder* DecoderDatabase::GetActiveCngDecoder() const {
    if (active_cng_decoder_type_ < 0) {
        return nullptr;
    }
    if (!active_cng_decoder_) {
        active_cng_decoder_ = std::make_unique<ComfortNoiseDecoder>();
    }
    return active_cng_decoder_.get();
}

// May build the decoder on the spot, so the first call for a type can cost more than later ones.
AudioDecoder* DecoderDatabase::GetDecoder(uint8_t rtp_payload_type) const {
    const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
    return info ? info->GetDecoder() : nullptr;
}

// False covers both another codec and an unregistered type, as in the three checks below; use
// GetDecoderInfo to tell them apart.
bool DecoderDatabase::IsType(uint8_t rtp_payload_type, const char* name) const {
    const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
    return info && info->IsType(name);
}

bool DecoderDatabase::IsType(uint8_t rtp_payload_type, const std::string& name) const {
    return IsType(rtp_payload_type, name.c_str());
}

bool DecoderDatabase::IsComfortNoise(uint8_t rtp_payload_type) const {
    const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
    return info && info->IsComfortNoise();
}

bool DecoderDatabase::IsDtmf(uint8_t rtp_payload_type) const {
    const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
    return info && info->IsDtmf();
}

bool DecoderDatabase::IsRed(uint8_t rtp_payload_type) const {
    const DecoderInfo* info = GetDecoderInfo(rtp_payload_type);
    return info && info->IsRed();
}

// Stops at the first unregistered type, and an empty list passes. It proves only that entries
// exist, not that their decoders can be built.
int DecoderDatabase::CheckPayloadTypes(const PacketList& packet_list) const {
    for (const Packet& packet : packet_list) {
        if (!GetDecoderInfo(packet.payload_type)) {
            RTC_LOG(LS_WARNING) << "CheckPayloadTypes: unknown RTP payload type "
                                << static_cast<int>(packet.payload_type);
            return kDecoderNotFound;
        }
    }
    return kOK;
}

}  // namespace webrtc
