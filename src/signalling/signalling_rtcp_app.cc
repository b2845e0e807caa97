/*
 * Runs the client's signalling exchange over one UDP socket. A reader thread takes datagrams from
 * the server's address only, hands RTCP APP packets to the parser and the remaining RTP and RTCP
 * to OnReceiveData, and between reads does the resends and expiries that are due. Outgoing
 * messages are encoded once and kept as bytes until a response stops them or their sends run out.
 * Responses are acknowledged where needed and passed to the result handlers, while server requests
 * are filtered by message id first. CreateSoket and DestorySocket bracket the thread's life, and
 * nothing is sent or read until PublishServerAddress has run.
 */
#include "signalling/signalling_rtcp_app.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vexqorm {

namespace {

constexpr size_t kMaxPacketSize = 4096;
constexpr int kReadBufferSize = 2048;
// Datagrams one read takes: a video frame's burst of packets comes in one system call.
constexpr int kReadBatch = 8;
// A final response with this code still stops the resends of its request, but apart from
// heartbeats its result handler is not called.
constexpr uint16_t kCodeRetry = 409;
constexpr uint8_t kRtcpAppPacketType = 204;

// The sub type alone decides which struct the body is read as, so the two must match. A missing
// body or an unlisted sub type gives 0, which ProcessFinalResponse treats as an ordinary result,
// not as a retry.
uint16_t ResultCode(const brix::RtcpAppMsg& msg) {
    if (msg.body == nullptr) {
        return 0;
    }
    switch (msg.sub_type) {
        case brix::kBrixRtcpAppConnect:
            return static_cast<const brix::RtcpAppRspConnect*>(msg.body)->code;
        case brix::kBrixRtcpAppPublish:
        case brix::kBrixRtcpAppSubscribe:
            return static_cast<const brix::RtcpAppRspPublish*>(msg.body)->code;
        case brix::kBrixRtcpAppPublishUpdate:
        case brix::kBrixRtcpAppSubscribeUpdate:
            return static_cast<const brix::RtcpAppRspPublishUpdate*>(msg.body)->code;
        case brix::kBrixRtcpAppStop:
        case brix::kBrixRtcpAppDisconnect:
        case brix::kBrixRtcpAppHeartbeat:
            return static_cast<const brix::RtcpAppRspCodeDesc*>(msg.body)->code;
        default:
            return 0;
    }
}

// Everything except connect is read as a publish response, so this may be called only for connect,
// publish and subscribe.
std::string ResponseTraceId(const brix::RtcpAppMsg& msg) {
    if (msg.body == nullptr) {
        return std::string();
    }
    if (msg.sub_type == brix::kBrixRtcpAppConnect) {
        return static_cast<const brix::RtcpAppRspConnect*>(msg.body)->traceid.ToString();
    }
    return static_cast<const brix::RtcpAppRspPublish*>(msg.body)->traceid.ToString();
}

// Any value other than connect and publish comes out as "subscribe"; callers rule out the later
// sub types beforehand.
const char* OperationName(uint32_t sub_type) {
    switch (sub_type) {
        case brix::kBrixRtcpAppConnect:
            return "connect";
        case brix::kBrixRtcpAppPublish:
            return "publish";
        default:
            return "subscribe";
    }
}

// 12 bytes is the fixed RTP header, and the top two bits of the first byte hold version 2, binary
// 10.
bool IsRtpPacket(const uint8_t* data, int len) { return len >= 12 && (data[0] & 0xC0) == 0x80; }

// Dropping the top bit maps the packet types 192 to 223 onto 64 to 95. For example 204 is 0xCC,
// which becomes 0x4C, or 76, and is accepted. An RTP packet with payload type 96 stays outside the
// range whether or not its marker bit is set.
bool IsRtcp(const uint8_t* data, int len) {
    if (len < 2) {
        return false;
    }
    const int type = data[1] & 0x7F;
    return type >= 64 && type <= 95;
}

}  // namespace

// The count starts at 1 because SendMessage makes the first send itself. The packet is copied, as
// the bytes passed in live in the sender's stack buffer.
SignallingRtcpApp::message_retrans_record::message_retrans_record(uint16_t msg_id, int64_t now,
                                                                  int interval_ms,
                                                                  const uint8_t* packet, int length)
    : mMsgId(msg_id),
      mFirstSendMs(now),
      mTries(1),
      mMaxTries(kMaxSends),
      mIntervalMs(interval_ms),
      mPacket(new uint8_t[static_cast<size_t>(length)]),
      mPacketLen(length) {
    std::copy(packet, packet + length, mPacket.get());
}

// Moving hands over the packet buffer and leaves the source with length 0. The vector needs moves
// to grow and to close the gap after an erase, since copying is disabled.
SignallingRtcpApp::message_retrans_record::message_retrans_record(
    message_retrans_record&& other) noexcept
    : mMsgId(other.mMsgId),
      mFirstSendMs(other.mFirstSendMs),
      mTries(other.mTries),
      mMaxTries(other.mMaxTries),
      mIntervalMs(other.mIntervalMs),
      mPacket(std::move(other.mPacket)),
      mPacketLen(other.mPacketLen) {
    other.mPacketLen = 0;
}

SignallingRtcpApp::message_retrans_record& SignallingRtcpApp::message_retrans_record::operator=(
    message_retrans_record&& other) noexcept {
    if (this != &other) {
        mMsgId = other.mMsgId;
        mFirstSendMs = other.mFirstSendMs;
        mTries = other.mTries;
        mMaxTries = other.mMaxTries;
        mIntervalMs = other.mIntervalMs;
        mPacket = std::move(other.mPacket);
        mPacketLen = other.mPacketLen;
        other.mPacketLen = 0;
    }
    return *this;
}

SignallingRtcpApp::SignallingRtcpApp(EngineServiceContext* ctx)
    : mServerPort(0), mAddressReady(false), mCtx(ctx), mSocket(false), mStopReader(false) {}

SignallingRtcpApp::~SignallingRtcpApp() = default;

// The socket must exist and the stop flag be down before the thread starts, as the loop looks at
// both straight away. The flag is still up from the last DestorySocket when the socket is opened
// again.
void SignallingRtcpApp::CreateSoket() {
    mSocket.Create();
    mStopReader = false;
    mReaderThread = osal::thread(&SignallingRtcpApp::ReaderThread, this);
}

// The flag goes up before the wake, or the reader could wake, see no stop and sleep again. The
// join comes before the close so that the reader never uses a closed descriptor. It must not be
// called on the reader thread, which cannot join itself.
void SignallingRtcpApp::DestorySocket() {
    mStopReader = true;
    mReaderWake.Notify();
    mReaderThread.join();
    mSocket.Close();
}

// Address and port are stored before the ready flag, so a thread that sees the flag also sees both
// values. The wake releases a reader that has been sleeping since before the address was known.
// mServerIp must hold a dotted IPv4 address, as no name lookup is done.
void SignallingRtcpApp::PublishServerAddress() {
    mServerAddr = inet_addr(mServerIp.c_str());
    mServerPortBe = htons(static_cast<uint16_t>(mServerPort & 0xFFFF));
    mAddressReady = true;
    mReaderWake.Notify();
}

sockaddr_in SignallingRtcpApp::ServerAddress() const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = mServerAddr.load();
    to.sin_port = mServerPortBe.load();
    return to;
}

// Before the address is ready the message is dropped, not queued, and the caller is not told. The
// same happens when encoding yields length 0. The record keeps encoded bytes, so a body on the
// caller's stack need only live until this call returns.
void SignallingRtcpApp::SendMessage(const brix::RtcpAppMsg& msg) {
    if (!mAddressReady) {
        return;
    }
    uint8_t packet[kMaxPacketSize];
    brix::RtcpAppMsg copy = msg;
    const size_t length = mRtcpApp.BuildRtcpApp(copy, packet, sizeof(packet));
    if (length == 0) {
        return;
    }
    const int interval = msg.sub_type == brix::kBrixRtcpAppHeartbeat ? kHeartbeatResendIntervalMs
                                                                     : kResendIntervalMs;
    // Recorded before the first send, so that a reply arriving at once finds the record.
    {
        osal::lock_guard<osal::mutex> g(mRetransMutex);
        mRetransRecords.emplace_back(msg.msg_id, OS_GetTickCount(), interval, packet,
                                     static_cast<int>(length));
    }
    const sockaddr_in to = ServerAddress();
    mSocket.SendTo(&to, packet, static_cast<int>(length));
    // The reader sleeps to the earliest resend it knows of: let it take this one in.
    mReaderWake.Notify();
}

void SignallingRtcpApp::SendData(const void* data, int len) {
    if (!mAddressReady) {
        return;
    }
    const sockaddr_in to = ServerAddress();
    mSocket.SendTo(&to, data, len);
}

// Lowering the limit to 1 makes the record count as used up, since at least one send has been
// made. The reader then removes it on its next pass, which keeps erasing in one place. Every
// record with this id is affected, including an earlier acknowledgement.
void SignallingRtcpApp::stopRetryMessage(uint16_t msg_id) {
    osal::lock_guard<osal::mutex> g(mRetransMutex);
    for (message_retrans_record& record : mRetransRecords) {
        if (record.mMsgId == msg_id) {
            record.mMaxTries = 1;
        }
    }
}

// Only the pointers are checked, not the position: the caller must know that pos lies inside the
// data.
bool SignallingRtcpApp::GetUint8(const uint8_t* data, int pos, int* out) {
    if (data == nullptr || out == nullptr) {
        return false;
    }
    *out = data[pos];
    return true;
}

void* SignallingRtcpApp::ReaderThread(void* self) {
    static_cast<SignallingRtcpApp*>(self)->ReadLoop();
    return nullptr;
}

// One round reads a batch, then does at most one resend or removal and one expiry, and sleeps only
// when neither was due and the batch was short. A negative or zero count from the read simply
// skips the datagram loop. A stop that comes in mid-batch leaves the remaining datagrams
// unhandled.
void SignallingRtcpApp::ReadLoop() {
    SetCurrentThreadName("SocketReaderThr");
    alignas(4) uint8_t buffers[kReadBatch][kReadBufferSize];
    MySocket::Datagram datagrams[kReadBatch];
    for (int i = 0; i < kReadBatch; ++i) {
        datagrams[i].buffer = buffers[i];
        datagrams[i].size = kReadBufferSize;
    }
    while (!mStopReader) {
        if (!mAddressReady) {
            // Nothing is read before the address is known: the socket is not polled either.
            mReaderWake.WaitUntil(osal::WakeEvent::kNoDeadline);
            continue;
        }
        const int received = mSocket.RecvBatch(datagrams, kReadBatch);
        for (int i = 0; i < received && !mStopReader; ++i) {
            // Read for each datagram, as the one before may have moved the server.
            const sockaddr_in server = ServerAddress();
            if (datagrams[i].from.sin_addr.s_addr == server.sin_addr.s_addr &&
                datagrams[i].from.sin_port == server.sin_port) {
                OnReadPacket(buffers[i], datagrams[i].length);
            }
        }
        // A full batch may have left more behind: the next read follows at once, after a
        // resend or expiry that has come due, as a socket that never runs dry would hold those
        // off for good. A shorter batch emptied the socket: what came since wakes the wait
        // below at once.
        int64_t next_due = osal::WakeEvent::kNoDeadline;
        if (!IdlePass(&next_due) && received < kReadBatch) {
            mReaderWake.WaitReadableUntil(mSocket.fd(), next_due);
        }
    }
}

// Each list is left right after an action, because an erase invalidates the iterator, and the
// caller comes back for the rest after another read. When something was done, *next_due may not
// cover the records behind it, so it is meaningful only with a false result.
bool SignallingRtcpApp::IdlePass(int64_t* next_due) {
    const int64_t now = OS_GetTickCount();
    int64_t due = osal::WakeEvent::kNoDeadline;
    bool acted = false;
    {
        osal::lock_guard<osal::mutex> g(mRetransMutex);
        for (auto it = mRetransRecords.begin(); it != mRetransRecords.end(); ++it) {
            // This covers both a record that has made all its sends and one cut short by
            // stopRetryMessage. It goes at once, without waiting another interval after the last
            // send.
            if (it->mTries >= it->mMaxTries) {
                mRetransRecords.erase(it);
                acted = true;
                break;
            }
            // Times are counted from the first send, so a late resend does not push back the later
            // ones. With a 90 ms interval and a first send at 1000, resends fall due at 1090, 1180
            // and 1270, and the record is then removed. A heartbeat first sent at 1000 follows at
            // 1400, 1800 and 2200.
            const int64_t send_at =
                it->mFirstSendMs + static_cast<int64_t>(it->mTries) * it->mIntervalMs;
            if (send_at <= now) {
                const sockaddr_in to = ServerAddress();
                mSocket.SendTo(&to, it->mPacket.get(), it->mPacketLen);
                ++it->mTries;
                acted = true;
                break;
            }
            due = std::min(due, send_at);
        }
    }

    osal::lock_guard<osal::mutex> g(mServerMutex);
    for (auto it = mServerRecords.begin(); it != mServerRecords.end(); ++it) {
        // The record lives through the full lifetime and goes one tick later, hence the + 1 in the
        // due time below. Last seen at 1000, it is kept at 9000 and expires at 9001; without the +
        // 1 the reader would wake at 9000 with nothing to do.
        if (now - it->mLastSeenMs > kServerRecordLifetimeMs) {
            mServerRecords.erase(it);
            acted = true;
            break;
        }
        due = std::min(due, it->mLastSeenMs + kServerRecordLifetimeMs + 1);
    }
    *next_due = due;
    return acted;
}

// Datagrams that look like neither RTP nor RTCP are dropped. The packet type is compared as a
// whole byte, because with the top bit masked off, type 76 would look the same as 204. Other RTCP,
// such as a type 200 sender report, goes to OnReceiveData with the media, on the reader thread.
void SignallingRtcpApp::OnReadPacket(const uint8_t* data, int len) {
    const bool rtp = IsRtpPacket(data, len);
    const bool rtcp = IsRtcp(data, len);
    if (!rtp && !rtcp) {
        return;
    }
    int packet_type = 0;
    if (rtcp && len >= 4 && GetUint8(data, 1, &packet_type) && packet_type == kRtcpAppPacketType) {
        mRtcpApp.ParseRtcpApp(data, static_cast<size_t>(len));
        return;
    }
    OnReceiveData(data, static_cast<unsigned long>(len));
}

void SignallingRtcpApp::OnRequest(brix::RtcpAppMsg& msg) { ProcessServerData(msg); }

void SignallingRtcpApp::OnFinalResponse(brix::RtcpAppMsg& msg) { ProcessClientData(msg); }

void SignallingRtcpApp::OnTempResponse(brix::RtcpAppMsg& msg) { ProcessClientData(msg); }

void SignallingRtcpApp::OnMobility() { ProcessMobility(); }

// Both response callbacks end here and msg_type alone picks the path. An unexpected type is
// printed and otherwise ignored; the process goes on.
void SignallingRtcpApp::ProcessClientData(brix::RtcpAppMsg& msg) {
    switch (msg.msg_type) {
        case brix::kBrixRtcpAppFinalRsp:
            ProcessFinalResponse(msg);
            break;
        case brix::kBrixRtcpAppTempRsp:
            ProcessTempResponse(msg);
            break;
        default:
            std::printf("ASSERT FAIL %s:%d\n", "ProcessClientData", 111);
            break;
    }
}

// A temporary response is enough to end the resends of the request, even though the final one is
// still to come. Only sub types up to subscribe report a trace id, which is empty when there is no
// body.
void SignallingRtcpApp::ProcessTempResponse(brix::RtcpAppMsg& msg) {
    stopRetryMessage(msg.msg_id);
    if (msg.sub_type > brix::kBrixRtcpAppSubscribe) {
        return;
    }
    std::string traceid;
    if (msg.body != nullptr) {
        traceid = static_cast<const brix::RtcpAppRspTemp*>(msg.body)->traceid.ToString();
    }
    onTraceIDChanged(OperationName(msg.sub_type), "temp", traceid);
}

// The acknowledgement keeps the id, sub type and body of the response and changes only the message
// type. It goes through SendMessage, so it is itself repeated up to kMaxSends times.
void SignallingRtcpApp::SendAck(const brix::RtcpAppMsg& response) {
    brix::RtcpAppMsg ack = response;
    ack.msg_type = brix::kBrixRtcpAppFinalRspAck;
    SendMessage(ack);
}

// Resends are stopped before SendAck runs, because the acknowledgement is recorded under the same
// id and would otherwise be cut down to a single send. When the server repeats a response, the
// older acknowledgement is stopped and a new one takes its place.
void SignallingRtcpApp::ProcessFinalResponse(brix::RtcpAppMsg& msg) {
    stopRetryMessage(msg.msg_id);
    const bool retry = ResultCode(msg) == kCodeRetry;
    switch (msg.sub_type) {
        // Connect, publish and subscribe are acknowledged even with the retry code, and only the
        // result handler is skipped. Connect runs its handler before the acknowledgement, the
        // other two after it.
        case brix::kBrixRtcpAppConnect:
            onTraceIDChanged("connect", "final", ResponseTraceId(msg));
            if (!retry) {
                OnConnectResult(msg);
            }
            SendAck(msg);
            break;
        case brix::kBrixRtcpAppPublish:
        case brix::kBrixRtcpAppSubscribe:
            onTraceIDChanged(OperationName(msg.sub_type), "final", ResponseTraceId(msg));
            SendAck(msg);
            if (!retry) {
                if (msg.sub_type == brix::kBrixRtcpAppPublish) {
                    OnPublishResult(msg);
                } else {
                    OnSubscribeResult(msg);
                }
            }
            break;
        case brix::kBrixRtcpAppPublishUpdate:
            if (!retry) {
                OnPublishUpdateResult(msg);
            }
            break;
        case brix::kBrixRtcpAppSubscribeUpdate:
            if (!retry) {
                OnSubscribeUpdateResult(msg);
            }
            break;
        case brix::kBrixRtcpAppStop:
            if (!retry) {
                OnStopRequestResult(msg);
            }
            break;
        case brix::kBrixRtcpAppDisconnect:
            if (!retry) {
                OnDisconnectResult(msg);
            }
            break;
        // The result is passed on whatever its code, unlike the cases above.
        case brix::kBrixRtcpAppHeartbeat:
            OnHeartbeatResult(msg);
            break;
        case brix::kBrixRtcpAppMtuDetect:
        case brix::kBrixRtcpAppMtuEnd:
            break;
        default:
            EngineService::MyPrintf(
                mCtx, EngineService::kLogWarning, "Unsupported final response type %d @%lld\n",
                static_cast<int>(msg.sub_type), static_cast<long long>(OS_GetTickCount()));
            break;
    }
}

// The log for an unknown sub type comes before the repeat filter, so each copy is logged. Unknown
// requests are recorded too, but get neither a handler call nor a reply.
void SignallingRtcpApp::ProcessServerData(brix::RtcpAppMsg& msg) {
    const uint32_t sub_type = msg.sub_type;
    const bool known = sub_type == brix::kBrixRtcpAppNotification ||
                       sub_type == brix::kBrixRtcpAppStop ||
                       sub_type == brix::kBrixRtcpAppDisconnect;
    if (!known) {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                "Neglect server notification %u @%lld\n", sub_type,
                                static_cast<long long>(OS_GetTickCount()));
    }
    const int64_t now = OS_GetTickCount();
    bool repeated = false;
    {
        // A repeat restarts the record's lifetime, so a request that keeps coming stays filtered
        // however long that lasts. The lock is released before any handler runs.
        osal::lock_guard<osal::mutex> g(mServerMutex);
        for (srv_msg_retrans_record& record : mServerRecords) {
            if (record.mMsgId == msg.msg_id) {
                record.mLastSeenMs = now;
                repeated = true;
                break;
            }
        }
        if (!repeated) {
            mServerRecords.push_back(srv_msg_retrans_record{msg.msg_id, now});
        }
    }
    // A repeat is not answered again here: the reply to the first copy is already being resent
    // from its own record.
    if (repeated || !known) {
        return;
    }

    // The reply carries the request's id and sub type. Each reply body below is a local that lives
    // until SendMessage has encoded it.
    brix::RtcpAppMsg reply;
    reply.msg_id = msg.msg_id;
    reply.sub_type = sub_type;
    reply.msg_type = brix::kBrixRtcpAppFinalRsp;
    if (sub_type == brix::kBrixRtcpAppNotification) {
        if (msg.body != nullptr) {
            OnNetInfoNotify(static_cast<const brix::RtcpAppReqNotify*>(msg.body));
        }
        brix::RtcpAppRspNotify body;
        body.code = 200;
        reply.body = &body;
        SendMessage(reply);
    } else if (sub_type == brix::kBrixRtcpAppStop) {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                "stop req Neglect server notification stop @%lld\n",
                                static_cast<long long>(OS_GetTickCount()));
        std::string url;
        int code = 0;
        if (msg.body != nullptr) {
            const auto* req = static_cast<const brix::RtcpAppReqStop*>(msg.body);
            url = req->url.ToString();
            code = req->code;
        }
        OnStreamStop(url, code);
        brix::RtcpAppRspStop body;
        body.code = 200;
        reply.body = &body;
        SendMessage(reply);
    } else {
        EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                                "Neglect server notification disconnect @%lld\n",
                                static_cast<long long>(OS_GetTickCount()));
        std::string desc;
        int code = 0;
        if (msg.body != nullptr) {
            const auto* req = static_cast<const brix::RtcpAppReqDisconnect*>(msg.body);
            desc = req->desc.ToString();
            code = req->code;
        }
        // This branch sends no reply; the prepared one is left unused.
        OnStreamDisconnect(desc, code);
    }
}

// The event comes without a message, so there is no id to filter by and nothing to answer.
void SignallingRtcpApp::ProcessMobility() {
    EngineService::MyPrintf(mCtx, EngineService::kLogWarning,
                            "Receive WanIpPortSwitched from server @%lld\n",
                            static_cast<long long>(OS_GetTickCount()));
    OnWanIpPortSwitched();
}

}  // namespace vexqorm
