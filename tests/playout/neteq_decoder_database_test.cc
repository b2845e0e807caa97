/*
 * Checks how a decoder database maps RTP payload types to codec formats and manages the lifetime
 * of the decoders behind them. Registration stores only a format; a decoder is built when it is
 * first asked for or made active, and goes away on a switch, a removal or a full clear. Timestamp
 * scaling is tested on the same database, since it derives its factor from the registered codec's
 * rates. The AAC test swaps in process-wide hooks and global counters, so it has to zero the
 * counters first and take the hooks out again at the end.
 */
#include <map>
#include <vector>

#include "gtest/gtest.h"
#include "playout/codecs/audio_decoder_aac.h"
#include "playout/codecs/audio_decoder_factory.h"
#include "playout/neteq/decoder_database.h"
#include "playout/neteq/timestamp_scaler.h"

namespace webrtc {
namespace {

class DecoderDatabaseTest : public ::testing::Test {
protected:
    // Built anew for each test, so payload types registered in one test are free again in the
    // next.
    DecoderDatabase db_{CreateBuiltinAudioDecoderFactory()};
};

TEST_F(DecoderDatabaseTest, RegisterPayloadResultCodes) {
    // Row order matters because the rows share one database. The unsupported ids must leave type
    // 100 free for id 28 to take it, and only then can id 30 collide. 128 is the first value that
    // does not fit the 7-bit RTP payload type.
    struct Case {
        int pt;
        int id;
        int expected;
    } cases[] = {
        {128, 28, DecoderDatabase::kInvalidRtpPayloadType},
        {100, 27, DecoderDatabase::kCodecNotSupported},
        {100, 4, DecoderDatabase::kCodecNotSupported},
        {100, 5, DecoderDatabase::kCodecNotSupported},
        {100, 35, DecoderDatabase::kCodecNotSupported},
        {100, -1, DecoderDatabase::kCodecNotSupported},
        {100, 28, DecoderDatabase::kOK},
        {100, 30, DecoderDatabase::kDecoderExists},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, db_.RegisterPayload(static_cast<uint8_t>(c.pt),
                                                  static_cast<NetEqDecoder>(c.id), "x"))
            << c.pt << " " << c.id;
    }
    // The refused id 30 must not have overwritten the entry, so the format is still the mono one
    // from id 28, and the failed rows added nothing to the size.
    const DecoderDatabase::DecoderInfo* info = db_.GetDecoderInfo(100);
    ASSERT_TRUE(info);
    EXPECT_EQ(SdpAudioFormat("opus", 48000, 1), info->GetFormat());
    EXPECT_EQ(1, db_.Size());
    EXPECT_EQ(DecoderDatabase::kInvalidRtpPayloadType,
              db_.RegisterPayload(-1, SdpAudioFormat("aac", 48000, 1)));
    EXPECT_EQ(DecoderDatabase::kDecoderExists,
              db_.RegisterPayload(100, SdpAudioFormat("aac", 48000, 1)));
}

TEST_F(DecoderDatabaseTest, EnumerationFormats) {
    // Stereo Opus carries its channel choice in a format parameter as well, while AAC needs only
    // the channel count.
    EXPECT_EQ(SdpAudioFormat("opus", 48000, 2, {{"stereo", "1"}}),
              *NetEqDecoderToSdpAudioFormat(NetEqDecoder::kDecoderOpus_2ch));
    EXPECT_EQ(SdpAudioFormat("aac", 44100, 2),
              *NetEqDecoderToSdpAudioFormat(NetEqDecoder::kDecoderAAC44kHz_2ch));
    EXPECT_EQ(SdpAudioFormat("telephone-event", 16000, 1),
              *NetEqDecoderToSdpAudioFormat(NetEqDecoder::kDecoderAVT16kHz));
    EXPECT_FALSE(NetEqDecoderToSdpAudioFormat(NetEqDecoder::kDecoderArbitrary));
    EXPECT_FALSE(NetEqDecoderToSdpAudioFormat(static_cast<NetEqDecoder>(35)));
    EXPECT_TRUE(CodecSupported(NetEqDecoder::kDecoderAAC48kHz_2ch));
    EXPECT_FALSE(CodecSupported(NetEqDecoder::kDecoderISACswb));
}

TEST_F(DecoderDatabaseTest, DecodersAreMadeOnFirstUse) {
    ASSERT_EQ(0, db_.RegisterPayload(111, NetEqDecoder::kDecoderOpus, "opus"));
    ASSERT_EQ(0, db_.RegisterPayload(9, NetEqDecoder::kDecoderG722_2ch, "G722"));
    ASSERT_EQ(0, db_.RegisterPayload(101, NetEqDecoder::kDecoderAVT16kHz, "dtmf"));
    ASSERT_EQ(0, db_.RegisterPayload(13, NetEqDecoder::kDecoderCNGwb, "cn"));

    const DecoderDatabase::DecoderInfo* dtmf = db_.GetDecoderInfo(101);
    EXPECT_EQ(16000, dtmf->SampleRateHz());
    // Telephone events have a sample rate taken from their format but no decoder, so callers must
    // expect null here even for a registered type.
    EXPECT_EQ(nullptr, dtmf->GetDecoder());
    EXPECT_TRUE(db_.IsDtmf(101));
    EXPECT_TRUE(db_.IsComfortNoise(13));
    EXPECT_EQ(16000, db_.GetDecoderInfo(13)->SampleRateHz());
    EXPECT_FALSE(db_.IsRed(111));
    // Type 55 is not registered; lookups on it answer false or null instead of failing.
    EXPECT_FALSE(db_.IsDtmf(55));
    EXPECT_TRUE(db_.IsType(111, "OPUS"));
    EXPECT_FALSE(db_.IsType(55, "opus"));

    AudioDecoder* opus = db_.GetDecoder(111);
    ASSERT_TRUE(opus);
    // The second request must return the same instance, or the codec state would be lost between
    // packets.
    EXPECT_EQ(opus, db_.GetDecoder(111));
    EXPECT_EQ(48000, db_.GetDecoderInfo(111)->SampleRateHz());
    // Two-channel G.722 stays registered without a decoder.
    EXPECT_EQ(nullptr, db_.GetDecoder(9));
    EXPECT_EQ(nullptr, db_.GetDecoder(55));
}

TEST_F(DecoderDatabaseTest, ActiveDecoderSwitchDropsThePreviousDecoder) {
    ASSERT_EQ(0, db_.RegisterPayload(111, NetEqDecoder::kDecoderOpus, "opus"));
    ASSERT_EQ(0, db_.RegisterPayload(96, NetEqDecoder::kDecoderOpus16kHz, "opus"));
    bool new_decoder = false;
    EXPECT_EQ(DecoderDatabase::kDecoderNotFound, db_.SetActiveDecoder(55, &new_decoder));
    EXPECT_EQ(nullptr, db_.GetActiveDecoder());
    EXPECT_EQ(0, db_.SetActiveDecoder(111, &new_decoder));
    EXPECT_TRUE(new_decoder);
    AudioDecoder* first = db_.GetActiveDecoder();
    ASSERT_TRUE(first);
    // Selecting the type that is already active keeps the decoder and clears the flag, so a caller
    // can tell a real switch from a repeat.
    EXPECT_EQ(0, db_.SetActiveDecoder(111, &new_decoder));
    EXPECT_FALSE(new_decoder);
    EXPECT_EQ(first, db_.GetActiveDecoder());
    EXPECT_EQ(0, db_.SetActiveDecoder(96, &new_decoder));
    EXPECT_TRUE(new_decoder);
    EXPECT_EQ(16000, db_.GetActiveDecoder()->SampleRateHz());

    // Removing the active type also clears the active selection, which would otherwise refer to an
    // entry that no longer exists.
    EXPECT_EQ(0, db_.Remove(96));
    EXPECT_EQ(nullptr, db_.GetActiveDecoder());
    EXPECT_EQ(DecoderDatabase::kDecoderNotFound, db_.Remove(96));
    EXPECT_EQ(DecoderDatabase::kDecoderNotFound, db_.SetActiveCngDecoder(13));
    ASSERT_EQ(0, db_.RegisterPayload(13, NetEqDecoder::kDecoderCNGwb, "cn"));
    EXPECT_EQ(0, db_.SetActiveCngDecoder(13));
    EXPECT_EQ(13, db_.active_cng_decoder_type());
    EXPECT_EQ(0, db_.Remove(13));
    EXPECT_EQ(-1, db_.active_cng_decoder_type());
    // Type 111 is still registered at this point, so the check shows that Reset drops remaining
    // entries.
    db_.Reset();
    EXPECT_TRUE(db_.Empty());
}

TEST_F(DecoderDatabaseTest, CheckPayloadTypes) {
    ASSERT_EQ(0, db_.RegisterPayload(111, NetEqDecoder::kDecoderOpus, "opus"));
    PacketList list;
    EXPECT_EQ(0, db_.CheckPayloadTypes(list));
    list.emplace_back();
    list.back().payload_type = 111;
    EXPECT_EQ(0, db_.CheckPayloadTypes(list));
    // One unknown type is enough to fail the whole list, even when a known one comes before it.
    list.emplace_back();
    list.back().payload_type = 112;
    EXPECT_EQ(DecoderDatabase::kDecoderNotFound, db_.CheckPayloadTypes(list));
}

TEST_F(DecoderDatabaseTest, SetCodecsReplacesChangedEntries) {
    ASSERT_EQ(0, db_.RegisterPayload(100, SdpAudioFormat("aac", 48000, 2, {{"profile", "1"}})));
    ASSERT_EQ(0, db_.RegisterPayload(101, SdpAudioFormat("opus", 48000, 2)));
    ASSERT_EQ(0, db_.RegisterPayload(102, SdpAudioFormat("opus", 16000, 1)));
    const std::map<int, SdpAudioFormat> codecs = {
        {100, SdpAudioFormat("aac", 48000, 2, {{"profile", "4"}})},
        {101, SdpAudioFormat("OPUS", 48000, 2)},
        {103, SdpAudioFormat("g722", 16000, 1)}};
    // The result lists types whose old entry is gone: 100 changed its profile and 102 is absent
    // from the new map. 101 differs only in letter case and is kept, and 103 is new, so neither is
    // reported. That leaves 100, 101 and 103.
    EXPECT_EQ((std::vector<int>{100, 102}), db_.SetCodecs(codecs));
    EXPECT_EQ(3, db_.Size());
    EXPECT_EQ("4", db_.GetDecoderInfo(100)->GetFormat().parameters.at("profile"));
    EXPECT_TRUE(db_.GetDecoderInfo(103));
    EXPECT_FALSE(db_.GetDecoderInfo(102));
}

// A decoder whose sample rate differs from its RTP clock rate.
class DoubleRateDecoder : public AudioDecoder {
public:
    void Reset() override {}
    int SampleRateHz() const override { return 16000; }
    size_t Channels() const override { return 1; }

protected:
    int DecodeInternal(const uint8_t*, size_t, int, int16_t*, SpeechType*) override { return -1; }
};

TEST_F(DecoderDatabaseTest, ExternalDecoderAndTimestampScaling) {
    DoubleRateDecoder external;
    EXPECT_EQ(DecoderDatabase::kInvalidPointer,
              db_.InsertExternal(0, NetEqDecoder::kDecoderPCMu, "pcmu", nullptr));
    // The null insert above must not have claimed type 0, or this one would be refused.
    ASSERT_EQ(0, db_.InsertExternal(0, NetEqDecoder::kDecoderPCMu, "pcmu", &external));
    ASSERT_EQ(0, db_.RegisterPayload(111, NetEqDecoder::kDecoderOpus, "opus"));
    EXPECT_EQ(&external, db_.GetDecoder(0));

    TimestampScaler scaler(db_);
    EXPECT_EQ(5000u, scaler.ToInternal(5000u, 111));
    EXPECT_EQ(5000u, scaler.ToInternal(5000u, 77));  // unknown type
    EXPECT_EQ(1000u, scaler.ToInternal(1000u, 0));
    // PCMu has an 8000 Hz RTP clock and this decoder runs at 16000 Hz, so differences double. The
    // first timestamp, 1000, maps to itself as the reference; 1160 is 160 later, giving 1000 + 2 *
    // 160 = 1320.
    EXPECT_EQ(1320u, scaler.ToInternal(1160u, 0));
    EXPECT_EQ(1160u, scaler.ToExternal(1320u));
    // Backwards by more than the reference keeps signed arithmetic.
    EXPECT_EQ(1320u - 400u, scaler.ToInternal(960u, 0));
    // Drops the reference, so the next timestamp maps to itself. With the old one kept, 0xFFFFFFF0
    // would count as 16 before zero and be scaled to 0xFFFFFBF8.
    scaler.Reset();
    Packet packet;
    packet.timestamp = 0xFFFFFFF0u;
    packet.payload_type = 0;
    scaler.ToInternal(&packet);
    EXPECT_EQ(0xFFFFFFF0u, packet.timestamp);
    // The external decoder is a local and dies before the fixture's database, so the entry
    // pointing to it is removed first.
    db_.RemoveAll();
}

int g_created = 0;
int g_closed = 0;

void* CountingCreate(int, int) {
    // Every call hands out the same address; it only has to be non-null, since the counters do the
    // tracking.
    static int handle;
    ++g_created;
    return &handle;
}

void CountingClose(void*) { ++g_closed; }

// The host's decoder behind the active decoder, opened by a decode as the engine's would.
void OpenActive(const DecoderDatabase& db) {
    AudioDecoder* decoder = db.GetActiveDecoder();
    // A failed assertion here leaves only this helper, not the calling test.
    ASSERT_TRUE(decoder);
    std::vector<int16_t> out(HostAudioDecoder::kMaxDecodedSamplesPerChannel);
    const uint8_t payload[1] = {0};
    AudioDecoder::SpeechType type;
    // The buffer limit is in bytes, hence two per sample. The result is ignored because the call
    // is made only to trigger creation.
    decoder->Decode(payload, sizeof(payload), decoder->SampleRateHz(), out.size() * 2, out.data(),
                    &type);
}

TEST_F(DecoderDatabaseTest, SwitchingAwayDestroysAndReturningRemakes) {
    g_created = g_closed = 0;
    SetAacDecoderFuncs(CountingCreate, nullptr, CountingClose);
    ASSERT_EQ(0, db_.RegisterPayload(100, SdpAudioFormat("aac", 48000, 1, {{"profile", "1"}})));
    ASSERT_EQ(0, db_.RegisterPayload(101, SdpAudioFormat("aac", 44100, 1, {{"profile", "1"}})));
    EXPECT_EQ(0, g_created);  // nothing is made at registration
    bool new_decoder = false;
    db_.SetActiveDecoder(100, &new_decoder);
    OpenActive(db_);
    EXPECT_EQ(1, g_created);
    db_.SetActiveDecoder(101, &new_decoder);
    EXPECT_EQ(1, g_closed);
    EXPECT_EQ(44100, db_.GetActiveDecoder()->SampleRateHz());
    OpenActive(db_);
    // Closes the handle of 101. The earlier decoder for 100 was destroyed on the first switch, so
    // the next decode has to create a third handle.
    db_.SetActiveDecoder(100, &new_decoder);
    EXPECT_EQ(2, g_closed);
    OpenActive(db_);
    EXPECT_EQ(3, g_created);
    // Must run while the counting hooks are still installed, so that the last close is counted and
    // matches the three creations.
    db_.RemoveAll();
    EXPECT_EQ(3, g_closed);
    SetAacDecoderFuncs(nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace webrtc
