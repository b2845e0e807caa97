/*
 * Gathers the RTP packets of one video frame in sequence order, tracks whether the frame is whole,
 * and turns it into Annex B bytes. Each stored packet goes through Insert, which reruns
 * CheckFrameDecodable; raising the lower bound in SetMinSeqNumber reruns it too, since both
 * completeness flags follow from the packet list and the two bounds. ConvertFrame picks the
 * codec's converter, which appends to an AnnexBWriter over the frame's own buffer. It does not
 * look at the completeness flags, so the caller decides when to convert.
 */
#include "receive/video_rtp_frame.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/text_utils.h"

namespace Plexa {

namespace {

constexpr int kDefaultMaxWaitMs = 500;
constexpr int kRedPayloadType = 98;
constexpr int kRedBlockMedia = 127;
constexpr int kH264NalSps = 7;
constexpr int kH264NalIdr = 5;
constexpr int kHevcNalSps = 33;
constexpr int kHevcIrapFirst = 16;
constexpr int kHevcIrapLast = 21;
constexpr int kHevcAp = 48;
constexpr int kHevcFu = 49;
constexpr int kHevcPaci = 50;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Appends to a bounded buffer; once a write does not fit, the output is spoilt for good.
class AnnexBWriter {
public:
    AnnexBWriter(uint8_t* out, int capacity) : mOut(out), mCapacity(capacity) {}

    void Write(const uint8_t* data, int length) {
        if (mOverflow || length <= 0) {
            return;
        }
        // Comparing with the room left, rather than adding length to mSize, keeps the test clear
        // of integer overflow.
        if (mOut == nullptr || length > mCapacity - mSize) {
            mOverflow = true;
            return;
        }
        std::memcpy(mOut + mSize, data, static_cast<size_t>(length));
        mSize += length;
    }
    void StartCode() { Write(kStartCode, sizeof(kStartCode)); }
    void Byte(uint8_t b) { Write(&b, 1); }
    // An overflow gives 0 instead of a truncated size, which ConvertFrame turns into a null frame.
    int Result() const { return mOverflow ? 0 : mSize; }

private:
    uint8_t* mOut;
    int mCapacity;
    int mSize = 0;
    bool mOverflow = false;
};

void SetH264NalFlags(int nalType, uint32_t* flags) {
    if (nalType == kH264NalSps) {
        *flags |= kVideoFlagParamSets;
    }
    if (nalType == kH264NalIdr) {
        *flags |= kVideoFlagKey;
    }
}

// The H.264 payload of one packet: past the header and its extension, short of the padding,
// and past the block header when the packet came as redundancy. False when nothing is left.
bool H264Payload(const StreamFrameVideoRtpPacket& p, const uint8_t** payload, int* size) {
    const uint8_t* data = p.GetBuffer();
    const RTPHeader& h = p.GetHeader();
    int start = h.mExtensionLength + h.mNormalHeaderLength;
    int end = p.GetLength();
    if (data == nullptr || end <= 0) {
        return false;
    }
    // The P bit is set, so the packet's last byte counts the padding, itself included: a length of
    // 100 ending in 4 leaves end at 96.
    if ((data[0] & 0x20) != 0) {
        end -= data[p.GetLength() - 1];
    }
    if (p.GetLength() + kRtpPacketTrailerSize != p.GetPaddedLength()) {
        PrintAssertFail("ConvertH264", __LINE__);
    }
    if (start > end) {
        PrintAssertFail("ConvertH264", __LINE__);
        return false;
    }
    if (start == end) {
        return false;
    }
    // The mask drops the marker bit that shares this byte. The block header must be 127, whose
    // clear top bit means that no further block header follows, so the media starts one byte on.
    if ((data[1] & 0x7f) == kRedPayloadType) {
        if (data[start] != kRedBlockMedia) {
            return false;
        }
        ++start;
        if (start >= end) {
            return false;
        }
    }
    *payload = data + start;
    *size = end - start;
    return true;
}

// Each unit of an aggregation packet becomes a NAL of its own; a zero or overlong size ends
// the walk. Gives the type of the last unit written, or of the aggregation itself.
int WriteH264Stap(AnnexBWriter* w, const uint8_t* payload, int size, uint32_t* flags) {
    // The walk starts after the one-byte aggregation header and needs at least 3 bytes per unit,
    // two of size and one of data. With 8 bytes holding units of 2 and 1, pos goes 1, 3, 5, 7, 8
    // and two NALs come out.
    int nalType = payload[0] & 0x1f;
    int pos = 1;
    while (size - pos >= 3) {
        const int unit = (payload[pos] << 8) | payload[pos + 1];
        pos += 2;
        if (unit == 0) {
            PrintAssertFail("ConvertH264", __LINE__);
            break;
        }
        // Units written before an overlong one stay in the output.
        if (unit > size - pos) {
            break;
        }
        nalType = payload[pos] & 0x1f;
        // Flags are gathered per unit because the caller sees just the last type; a parameter set
        // followed by another unit would otherwise go unnoticed.
        SetH264NalFlags(nalType, flags);
        w->StartCode();
        w->Write(payload + pos, unit);
        pos += unit;
    }
    return nalType;
}

// Writes one packet's payload as Annex B and gives the NAL type it carried; false when the
// packet adds nothing (a short fragment, or FU-B, which is not supported).
bool WriteH264Payload(AnnexBWriter* w, const uint8_t* payload, int size, uint32_t* flags,
                      int* nalType) {
    *nalType = payload[0] & 0x1f;
    switch (*nalType) {
        case kRtpPacketFuA: {
            // Two header bytes come before the fragment data, so anything shorter than 3 carries
            // none.
            if (size < 3) {
                return false;
            }
            const uint8_t fu = payload[1];
            *nalType = fu & 0x1f;
            // Only the first fragment carries the start code and the rebuilt NAL header.
            if ((fu & 0x80) != 0) {
                w->StartCode();
                // The top three bits come from the FU indicator and the type from the FU header:
                // 0x7C and 0x85 give 0x65.
                w->Byte(static_cast<uint8_t>((payload[0] & 0xe0) | *nalType));
            }
            w->Write(payload + 2, size - 2);
            return true;
        }
        case kRtpPacketFuB:
            std::printf("fu-b not supported\n");
            return false;
        case kRtpPacketStapA:
            *nalType = WriteH264Stap(w, payload, size, flags);
            return true;
        default:
            w->StartCode();
            w->Write(payload, size);
            return true;
    }
}

}  // namespace

// Zero in the sequence fields means not known yet, and -1 in the key index and transmission delay
// means that no packet header has supplied one.
VideoRtpFrame::VideoRtpFrame()
    : mArrivalTime(0),
      mRtpTimestamp(0),
      mCompositionOffset(0),
      mKeyIndex(-1),
      mTransmissionDelay(-1),
      mFormat(kStreamFormatNone),
      mBufferedBytes(0),
      mMaxWait(kDefaultMaxWaitMs),
      mCompletionTime(0),
      mMinSeq(0),
      mMaxSeq(0),
      mMaxFecSeq(0),
      mCurMaxSeq(0),
      mDataComplete(false),
      mSeqComplete(false) {}

VideoRtpFrame::~VideoRtpFrame() = default;

void VideoRtpFrame::Clear(std::vector<std::unique_ptr<StreamFrameVideoRtpPacket>>& spares,
                          size_t maxSpares) {
    // Packets moved out leave null pointers behind; clear() below drops those and frees the
    // packets that found no room in the spares.
    for (auto& packet : mPackets) {
        if (spares.size() >= maxSpares) {
            break;
        }
        spares.push_back(std::move(packet));
    }
    mPackets.clear();
    mArrivalTime = 0;
    mRtpTimestamp = 0;
    mCompositionOffset = 0;
    mKeyIndex = -1;
    mTransmissionDelay = -1;
    mFormat = 0;
    mBufferedBytes = 0;
    mMaxWait = kDefaultMaxWaitMs;
    mCompletionTime = 0;
    mMinSeq = 0;
    mMaxSeq = 0;
    mMaxFecSeq = 0;
    mCurMaxSeq = 0;
    mDataComplete = false;
    mSeqComplete = false;
}

uint64_t VideoRtpFrame::GetLastPacketSeq() const {
    return mPackets.empty() ? 0 : mPackets.back()->GetUnwrappedSeqnr();
}

void VideoRtpFrame::InsertOneRtpPacket(const StreamFrameVideoRtpPacket* packet) {
    if (packet == nullptr) {
        PrintAssertFail("InsertOneRtpPacket", __LINE__);
        return;
    }
    Insert(*packet, nullptr);
}

void VideoRtpFrame::InsertOneRtpPacket(std::unique_ptr<StreamFrameVideoRtpPacket> packet) {
    if (packet == nullptr) {
        PrintAssertFail("InsertOneRtpPacket", __LINE__);
        return;
    }
    // The reference is taken before the call because the argument's move may empty the pointer
    // first. Moving the pointer leaves the packet at the same address, so the reference stays
    // valid.
    const StreamFrameVideoRtpPacket& view = *packet;
    Insert(view, std::move(packet));
}

void VideoRtpFrame::Insert(const StreamFrameVideoRtpPacket& packetRef,
                           std::unique_ptr<StreamFrameVideoRtpPacket> owned) {
    const StreamFrameVideoRtpPacket* packet = &packetRef;
    const int format = packet->GetFormat();
    // The first H.264 or H.265 packet fixes the frame's codec, and later packets of another format
    // are turned away before they touch any field.
    if (mFormat == kStreamFormatNone &&
        (format == kStreamFormatH264RtpPacket || format == kStreamFormatHEVCRtpPacket)) {
        mFormat = format;
    }
    if (format != mFormat) {
        std::printf("failed to insert rtp packet, rtpStreamFormat %d rtpPktForamt %d\n", mFormat,
                    format);
        return;
    }
    const RTPHeader& header = packet->GetHeader();
    // These fields are read ahead of the FEC and duplicate checks, so such packets update them
    // too, and the latest arrival wins.
    if (header.mHaveCts) {
        mCompositionOffset = header.mCts;
    }
    if (header.mHaveKeyIndex) {
        mKeyIndex = header.mKeyIndex;
    }
    if (header.mHaveGlobalDelay) {
        mTransmissionDelay = header.mGlobalDelay;
    }
    const uint64_t seq = packet->GetUnwrappedSeqnr();
    // FEC packets never enter the list, so they count neither towards completeness nor towards the
    // buffered bytes.
    if (packet->IsFecPkt()) {
        if (mMaxFecSeq == 0 || seq > mMaxFecSeq) {
            mMaxFecSeq = seq;
        }
        std::printf("fec. only record max fec seq nr\n");
        return;
    }
    if (mMaxSeq != 0 && seq >= mMaxSeq) {
        std::printf("error input rtp pkt, maxSeqNumber %llu fullSeqNr %llu rtp seq %d\n",
                    static_cast<unsigned long long>(mMaxSeq), static_cast<unsigned long long>(seq),
                    header.mSequenceNumber);
    }
    // Searching from the back makes in-order arrival a plain append. With 10, 11 and 13 held, 12
    // steps past 13, stops at 11 and goes in at index 2. A duplicate returns before the byte count
    // changes.
    size_t pos = mPackets.size();
    while (pos > 0) {
        const uint64_t have = mPackets[pos - 1]->GetUnwrappedSeqnr();
        if (have == seq) {
            return;
        }
        if (have < seq) {
            break;
        }
        --pos;
    }
    const int paddedLength = packet->GetPaddedLength();
    std::unique_ptr<StreamFrameVideoRtpPacket> copy = std::move(owned);
    // No owned packet was handed over, so the caller keeps its own and a copy of the matching
    // codec class is stored.
    if (copy == nullptr) {
        if (mFormat == kStreamFormatH264RtpPacket) {
            copy.reset(new StreamFrameH264RtpPacket());
        } else {
            copy.reset(new StreamFrameHEVCRtpPacket());
        }
        copy->CopyFrame(packet);
    }
    mPackets.insert(mPackets.begin() + static_cast<std::ptrdiff_t>(pos), std::move(copy));
    if (seq > mCurMaxSeq) {
        mCurMaxSeq = seq;
    }
    mBufferedBytes += paddedLength;
    CheckFrameDecodable();
}

// Finds the frame's end first, then checks that the packets up to it have no gap. Once mMaxSeq is
// set it stays until Clear, so the end is looked for just while it is 0.
void VideoRtpFrame::CheckFrameDecodable() {
    if (mPackets.empty()) {
        return;
    }
    if (mMaxSeq == 0) {
        const StreamFrameVideoRtpPacket& newest = *mPackets.back();
        if (!newest.GetHeader().mMarkerBit) {
            return;
        }
        // A marker on a fragment that does not finish its slice is not accepted as the end of the
        // frame.
        if (newest.GetRtpPacketType() == kRtpPacketFuA && !newest.GetHeader().mSliceEndFlag) {
            std::printf("error input rtp pkt, sliceEndflag checkout failed.\n");
            return;
        }
        mMaxSeq = newest.GetUnwrappedSeqnr();
    }
    // Recomputed every time: a marker packet that came first looks complete on its own until
    // the frame's earlier packets show a gap.
    const StreamFrameVideoRtpPacket& first = *mPackets.front();
    // A list that begins in the middle of a fragmented unit lacks its earlier packets, whatever
    // the numbering says.
    bool complete =
        !(first.GetRtpPacketType() == kRtpPacketFuA && !first.GetHeader().mSliceStartFlag);
    // Counts up from the first packet held: for 20, 21 and 23 with mMaxSeq 23, the third step
    // expects 22 and the frame is incomplete.
    uint64_t expect = first.GetUnwrappedSeqnr();
    for (const auto& p : mPackets) {
        if (!complete || p->GetUnwrappedSeqnr() > mMaxSeq) {
            break;
        }
        complete = p->GetUnwrappedSeqnr() == expect;
        ++expect;
    }
    // With the private extension, a zero mNalIndex on the first packet keeps the frame incomplete
    // even when the numbers run without a gap.
    if (first.GetHeader().mExtensionHeaderType == kRtpExtensionPrivate &&
        first.GetHeader().mNalIndex == 0) {
        complete = false;
    }
    mDataComplete = complete;
    if (mDataComplete) {
        CheckSeqNumber();
    } else {
        // CheckSeqNumber looks at the front packet alone, so the flag has to be cleared here when
        // there is a gap behind it.
        mSeqComplete = false;
    }
}

// mMinSeq is the number just before the frame's first packet: with 100, the front packet must be
// 101. While it is 0 the start is unconfirmed and the flag stays false.
void VideoRtpFrame::CheckSeqNumber() {
    mSeqComplete =
        !mPackets.empty() && mMinSeq != 0 && mPackets.front()->GetUnwrappedSeqnr() == mMinSeq + 1;
}

// The bound never moves back; an equal value is accepted and simply repeats the check.
void VideoRtpFrame::SetMinSeqNumber(uint64_t seq) {
    if (seq < mMinSeq) {
        return;
    }
    mMinSeq = seq;
    CheckFrameDecodable();
}

namespace {

// `reuse` brought back to a new frame's fields when it is a frame of this codec, else a new
// frame; the old bytes go with the fresh object's swap.
template <typename Frame>
std::unique_ptr<StreamFrameVideo> FrameToFill(std::unique_ptr<StreamFrameVideo> reuse) {
    // Serves both as the source of the codec's format value for the comparison and as the empty
    // state swapped into a reused frame.
    Frame fresh;
    if (reuse == nullptr || reuse->GetFormat() != fresh.GetFormat()) {
        return std::make_unique<Frame>();
    }
    reuse->SwapFrame(&fresh);
    reuse->mPusherDelay = PusherDelay();
    return reuse;
}

}  // namespace

// Takes over `reuse` whatever the outcome: it is either filled and returned or freed, also when
// the result is null.
StreamFrameVideo* VideoRtpFrame::ConvertFrame(std::unique_ptr<StreamFrameVideo> reuse) {
    // Annex B output never exceeds twice a packet's bytes plus a start code (a STAP-A of one-byte
    // units grows most); the room beyond what is written goes back once the frame is known.
    size_t bound = 0;
    for (const auto& p : mPackets) {
        // A one-byte unit takes 3 bytes inside a STAP-A and 5 in Annex B, which the factor of two
        // covers.
        bound += 2 * static_cast<size_t>(std::max(p->GetLength(), 0)) + sizeof(kStartCode);
    }
    // The cap also keeps the cast to int in range; a frame needing more overflows the writer and
    // gives null.
    const int capacity = static_cast<int>(std::min<size_t>(bound, kConvertBufferSize));
    std::unique_ptr<StreamFrameVideo> frame;
    if (mFormat == kStreamFormatH264RtpPacket) {
        frame = FrameToFill<StreamFrameH264>(std::move(reuse));
    } else if (mFormat == kStreamFormatHEVCRtpPacket) {
        frame = FrameToFill<StreamFrameHEVC>(std::move(reuse));
    } else {
        return nullptr;
    }
    uint8_t* out = frame->ReserveBits(capacity);
    if (out == nullptr) {
        return nullptr;
    }
    uint32_t flags = 0;
    const int written = mFormat == kStreamFormatH264RtpPacket ? ConvertH264(out, capacity, &flags)
                                                              : ConvertHEVC(out, capacity, &flags);
    // Four bytes are a bare start code, and 0 stands for overflow or a refused packet structure;
    // neither makes a frame.
    if (written <= 4) {
        return nullptr;
    }
    frame->KeepBits(written);
    frame->SetFlag(flags);
    frame->SetTransmissionDelay(mTransmissionDelay);
    return frame.release();
}

// A packet without usable payload is skipped and the others are still written.
int VideoRtpFrame::ConvertH264(uint8_t* out, int capacity, uint32_t* flags) {
    AnnexBWriter w(out, capacity);
    uint32_t f = 0;
    for (const auto& p : mPackets) {
        const uint8_t* payload = nullptr;
        int size = 0;
        if (!H264Payload(*p, &payload, &size)) {
            continue;
        }
        int nalType = 0;
        if (!WriteH264Payload(&w, payload, size, &f, &nalType)) {
            continue;
        }
        // For a fragment the type comes from its FU header, so any fragment of an IDR slice marks
        // the frame as key, not just the first.
        SetH264NalFlags(nalType, &f);
    }
    if (flags != nullptr) {
        *flags = f;
    }
    return w.Result();
}

// Packets with a bad header or too few bytes are skipped, while an unsupported packet structure
// gives up the whole frame with 0 and leaves `flags` untouched.
int VideoRtpFrame::ConvertHEVC(uint8_t* out, int capacity, uint32_t* flags) {
    AnnexBWriter w(out, capacity);
    uint32_t f = 0;
    for (const auto& p : mPackets) {
        const int nal = p->GetNaluType();
        // Types 16 to 21 are the BLA, IDR and CRA pictures, at which decoding can start.
        if (nal >= kHevcIrapFirst && nal <= kHevcIrapLast) {
            f |= kVideoFlagKey;
        }
        if (nal == kHevcNalSps) {
            f |= kVideoFlagParamSets;
        }
        const uint8_t* data = p->GetBuffer();
        const RTPHeader& h = p->GetHeader();
        const int start = h.mExtensionLength + h.mNormalHeaderLength;
        const int size = p->GetLength() - start;
        if (data == nullptr || size < 2) {
            continue;
        }
        const uint8_t* payload = data + start;
        // The type sits in bits 1 to 6 of the two-byte NAL header: 0x62 gives 49, a fragment.
        const int type = (payload[0] >> 1) & 0x3f;
        if (type == kHevcFu && size < 3) {
            continue;
        }
        // These bits form the layer id, split over both header bytes; only layer 0 is converted.
        if ((payload[0] & 1) != 0 || payload[1] >= 8) {
            std::printf("Not support 3d nal type %d offset %d\n", type, start);
            print_buffer(data, static_cast<uint32_t>(p->GetLength()));
            continue;
        }
        // The field holds the temporal id plus one, so 0 is not a legal value.
        if ((payload[1] & 7) == 0) {
            std::printf("Illegal temporal ID in RTP/HEVC packet naltype %d offset %d\n", type,
                        start);
            continue;
        }
        if (type < kHevcAp) {
            w.StartCode();
            w.Write(payload, size);
        } else if (type == kHevcAp) {
            std::printf("Not support APs packet\n");
            return 0;
        } else if (type == kHevcFu) {
            const uint8_t fu = payload[2];
            if ((fu & 0x80) != 0) {
                w.StartCode();
                // Rebuilds the first NAL header byte with the fragment's real type: 0x62 and an FU
                // header of 0x93 (type 19) give 0x26. The second byte is carried over as it is.
                w.Byte(static_cast<uint8_t>((payload[0] & 0x81) | ((fu & 0x3f) << 1)));
                w.Byte(payload[1]);
            }
            // Skips the two-byte payload header and the FU header.
            w.Write(payload + 3, size - 3);
        } else if (type == kHevcPaci) {
            std::printf("Not support TSCI packet\n");
            return 0;
        } else {
            std::printf("Unsupported (HEVC) NAL type (%d)\n", type);
            return 0;
        }
    }
    if (flags != nullptr) {
        *flags = f;
    }
    return w.Result();
}

}  // namespace Plexa
