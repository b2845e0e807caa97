#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "media/rtcp/extended_reports.h"
#include "media/rtcp/fir.h"
#include "media/rtcp/nack.h"
#include "media/rtcp/pli.h"
#include "media/rtcp/receiver_report.h"
#include "media/rtcp/rtcp_packet.h"
#include "media/rtcp/sender_report.h"
#include "media/rtcp/transport_feedback.h"

namespace {

using namespace netsdk::webrtc::rtcp;

// Parses with T and, on success, builds the packet again.
template <typename T>
void ParseAndBuild(const CommonHeader& header) {
    T packet;
    if (packet.Parse(header)) {
        packet.Build();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parsers report on standard output; keep the fuzzer's own output readable.
    FILE* sink = std::freopen("/dev/null", "w", stdout);
    (void)sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* const end = data + size;
    const uint8_t* next = data;
    while (next < end) {
        CommonHeader header;
        if (!header.Parse(next, static_cast<size_t>(end - next))) {
            break;
        }
        // Every parser sees every packet: none may trust the type to bound its reads.
        ParseAndBuild<SenderReport>(header);
        ParseAndBuild<ReceiverReport>(header);
        ParseAndBuild<Nack>(header);
        ParseAndBuild<Pli>(header);
        ParseAndBuild<Fir>(header);
        ParseAndBuild<ExtendedReports>(header);
        TransportFeedback feedback;
        if (feedback.Parse(header)) {
            feedback.IsConsistent();
            feedback.Build();
        }
        next = header.NextPacket();
    }
    TransportFeedback::ParseFrom(data, size);
    return 0;
}
