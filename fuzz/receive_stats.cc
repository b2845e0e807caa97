// Received RTP datagrams and transport-wide sequence numbers through the receive statistics
// and the feedback builders, with the readers called in between.

#include <cstddef>
#include <cstdint>

#include "session/packet_statistics.h"
#include "session/rtcp_feedback.h"

// One clock and one set of statistics objects live through all records of an input, so each reader
// call sees what earlier datagrams left behind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vexqorm::AVPacketsStatistcs stats(nullptr);
    vexqorm::ReceiverReportBuilder builder;
    vexqorm::RemoteEstimator estimator;
    builder.SetMediaSSRC(1);
    estimator.SetMediaSSRC(1, nullptr);
    uint8_t out[1024];
    int64_t now = 1000;
    size_t pos = 0;
    // Each record: a control byte, then a datagram of 12 + (control & 0x1F) bytes.
    while (pos < size) {
        const uint8_t control = data[pos++];
        const size_t length = 12 + (control & 0x1F);
        // The last record may be shorter than asked, down to zero bytes when the control byte ends
        // the input. Such pieces still go to the statistics, which makes truncated headers part of
        // the test.
        const size_t take = size - pos < length ? size - pos : length;
        uint64_t useq = 0;
        uint64_t uts = 0;
        // The clock advances by 0 to 7 per record and never runs back. Bit 0x20 is also the stream
        // flag below, so a record with that flag set moves time by at least 1.
        now += control >> 5;
        stats.onOneRtpPacket(data + pos, take, (control & 0x20) != 0, &useq, &uts, now);
        // The sequence number sits in bytes 2 and 3, high byte first: 01 02 gives 258. Shorter
        // records lack it and skip the estimator.
        if (take >= 4) {
            estimator.IncomingPacket(now,
                                     static_cast<uint16_t>((data[pos + 2] << 8) | data[pos + 3]));
        }
        pos += take;
        // The top two bits choose what is called after the datagram: 0x45 appends 17 bytes and
        // then reads a report.
        switch (control >> 6) {
            case 0: {
                // Each listed sequence number is marked as requested at the current time, so later
                // calls see it with a NACK history.
                for (uint16_t seq : stats.mVideoStat.GetNackList()) {
                    stats.mVideoStat.update_nack_time(seq, now, 20, 1000);
                }
                stats.mAudioStat.SetWindowMinUts(static_cast<int64_t>(uts));
                break;
            }
            case 1: {
                uint8_t fraction = 0;
                uint32_t lost = 0;
                uint32_t highest = 0;
                uint32_t jitter = 0;
                uint64_t expected = 0;
                uint64_t received = 0;
                uint64_t bytes = 0;
                stats.mVideoStat.getReport(0, fraction, lost, highest, jitter, expected, received,
                                           bytes);
                stats.mAudioStat.getLossRateInInterval(3);
                break;
            }
            case 2: {
                size_t index = 0;
                // The sender report goes in first, so the receiver report built next has one to
                // refer to.
                builder.IncomingSRPacket(static_cast<uint32_t>(uts), static_cast<uint32_t>(useq));
                builder.BuildRR(out, &index, sizeof(out), stats.mVideoStat);
                stats.mVideoStat.SetWindowMinSeq(useq);
                break;
            }
            default: {
                // The write position starts at 0 each time, so every feedback message has the full
                // 1024 bytes available.
                size_t index = 0;
                estimator.ProcessFeedBack(out, &index, sizeof(out));
                break;
            }
        }
    }
    return 0;
}
