#pragma once

// The transport half of the signalling client: the UDP socket and its reader thread,
// the split of signalling from media, retransmission of everything the client sends,
// acknowledgements and the filter of repeated server requests.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/engine_service.h"
#include "osal/osal.h"
#include "osal/wake_event.h"
#include "signalling/my_socket.h"
#include "signalling/wire/brix_rtcp_app.h"

namespace vexqorm {

class SignallingRtcpApp : public brix::BrixRtcpAppInterface::BrixRtcpAppHandlerInterface {
public:
    // Sends per message, and their spacing.
    static constexpr int kMaxSends = 4;
    static constexpr int kResendIntervalMs = 90;
    static constexpr int kHeartbeatResendIntervalMs = 400;
    static constexpr int64_t kServerRecordLifetimeMs = 8000;

    explicit SignallingRtcpApp(EngineServiceContext* ctx);
    ~SignallingRtcpApp() override;
    SignallingRtcpApp(const SignallingRtcpApp&) = delete;
    SignallingRtcpApp& operator=(const SignallingRtcpApp&) = delete;

    void OnRequest(brix::RtcpAppMsg& msg) override;
    void OnFinalResponse(brix::RtcpAppMsg& msg) override;
    void OnTempResponse(brix::RtcpAppMsg& msg) override;
    void OnMobility() override;

    virtual void OnConnectResult(const brix::RtcpAppMsg& msg) = 0;
    virtual void OnPublishResult(const brix::RtcpAppMsg& msg) = 0;
    virtual void OnSubscribeResult(const brix::RtcpAppMsg& msg) = 0;
    virtual void OnPublishUpdateResult(const brix::RtcpAppMsg& msg) = 0;
    virtual void OnSubscribeUpdateResult(const brix::RtcpAppMsg& msg) = 0;
    virtual void OnStopRequestResult(const brix::RtcpAppMsg& msg) = 0;
    virtual void OnDisconnectResult(const brix::RtcpAppMsg& msg) = 0;
    virtual void OnHeartbeatResult(const brix::RtcpAppMsg& msg) = 0;
    virtual void OnMediaControlNotify(const brix::RtcpAppRspMediaControl* msg) = 0;
    virtual void OnNetInfoNotify(const brix::RtcpAppReqNotify* msg) = 0;
    virtual void OnStreamStop(std::string url, int code) = 0;
    virtual void OnStreamDisconnect(std::string desc, int code) = 0;
    virtual void OnRtcpAppError(int code) = 0;
    virtual void onTraceIDChanged(std::string operation, std::string kind, std::string traceid) = 0;
    virtual void OnWanIpPortSwitched() = 0;
    virtual void OnReceiveData(const unsigned char* data, unsigned long length) = 0;

    // Encodes and sends a message, and keeps it for retransmission until stopped.
    void SendMessage(const brix::RtcpAppMsg& msg);
    // Sends bytes once, unchanged.
    void SendData(const void* data, int len);

    static bool GetUint8(const uint8_t* data, int pos, int* out);

protected:
    struct message_retrans_record {
        message_retrans_record(uint16_t msg_id, int64_t now, int interval_ms, const uint8_t* packet,
                               int length);
        message_retrans_record(message_retrans_record&& other) noexcept;
        message_retrans_record& operator=(message_retrans_record&& other) noexcept;
        message_retrans_record(const message_retrans_record&) = delete;
        message_retrans_record& operator=(const message_retrans_record&) = delete;

        uint16_t mMsgId;
        int64_t mFirstSendMs;
        int32_t mTries;
        int32_t mMaxTries;
        int32_t mIntervalMs;
        std::unique_ptr<uint8_t[]> mPacket;
        int32_t mPacketLen;
    };
    struct srv_msg_retrans_record {
        uint16_t mMsgId;
        int64_t mLastSeenMs;
    };

    // Opens the socket and starts "SocketReaderThr".
    void CreateSoket();
    // Stops and joins the reader, then closes the socket.
    void DestorySocket();
    void stopRetryMessage(uint16_t msg_id);

    brix::BrixRtcpApp mRtcpApp;
    std::string mServerIp;
    int32_t mServerPort;
    std::atomic<bool> mAddressReady;

    // Takes mServerIp and mServerPort as the server's address and marks it ready. The text is
    // parsed here once, not for every datagram sent or received.
    void PublishServerAddress();
    EngineServiceContext* mCtx;

private:
    static void* ReaderThread(void* self);
    void ReadLoop();
    // One retransmission action and one expiry; true when it did something. Otherwise
    // *next_due is the engine tick of the next action (WakeEvent::kNoDeadline when none).
    bool IdlePass(int64_t* next_due);
    void OnReadPacket(const uint8_t* data, int len);
    void ProcessClientData(brix::RtcpAppMsg& msg);
    void ProcessFinalResponse(brix::RtcpAppMsg& msg);
    void ProcessTempResponse(brix::RtcpAppMsg& msg);
    void ProcessServerData(brix::RtcpAppMsg& msg);
    void ProcessMobility();
    void SendAck(const brix::RtcpAppMsg& response);
    sockaddr_in ServerAddress() const;

    // Network byte order, as sockaddr_in holds them.
    std::atomic<uint32_t> mServerAddr{0};
    std::atomic<uint16_t> mServerPortBe{0};
    MySocket mSocket;
    osal::thread mReaderThread;
    std::atomic<bool> mStopReader;
    // Wakes the reader for a stop, a new record to schedule or the address becoming ready.
    osal::WakeEvent mReaderWake{true};
    std::vector<message_retrans_record> mRetransRecords VEX_GUARDED_BY(mRetransMutex);
    osal::mutex mRetransMutex;
    std::vector<srv_msg_retrans_record> mServerRecords VEX_GUARDED_BY(mServerMutex);
    osal::mutex mServerMutex;
};

}  // namespace vexqorm
