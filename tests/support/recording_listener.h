#pragma once

// A signalling listener that records what it is given: the events (copied) and the datagrams,
// with waits that end when a condition holds or a deadline passes. Used as the client's
// listener and as a participant registered with the transport.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "signalling/events.h"

namespace vextest {

class RecordingListener : public vexqorm::Listener {
public:
    void OnMessage(const vexqorm::MsgParam* msg) override {
        if (mOnEvent) {
            mOnEvent(*msg);
        }
        std::lock_guard<std::mutex> lock(mLock);
        mEvents.emplace_back(msg->Duplicate());
        mChanged.notify_all();
    }

    void OnRtpRtcpPacket(const unsigned char* data, int length) override {
        if (mOnPacket) {
            mOnPacket();
        }
        std::lock_guard<std::mutex> lock(mLock);
        mPackets.emplace_back(data, data + length);
        mChanged.notify_all();
    }

    // Hooks run on the delivering thread before the event or datagram is recorded; set them
    // before anything is delivered.
    void SetOnEvent(std::function<void(const vexqorm::MsgParam&)> hook) {
        mOnEvent = std::move(hook);
    }
    void SetOnPacket(std::function<void()> hook) { mOnPacket = std::move(hook); }

    size_t Count(uint32_t type) {
        std::lock_guard<std::mutex> lock(mLock);
        return CountLocked(type);
    }

    bool WaitForCount(uint32_t type, size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return CountLocked(type) >= n; });
    }

    bool WaitForEvent(uint32_t type, std::chrono::milliseconds timeout) {
        return WaitForCount(type, 1, timeout);
    }

    bool WaitForPackets(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] { return mPackets.size() >= n; });
    }

    bool WaitForPacket(const std::function<bool(const std::vector<uint8_t>&)>& pred,
                       std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, timeout, [&] {
            for (const auto& p : mPackets) {
                if (pred(p)) {
                    return true;
                }
            }
            return false;
        });
    }

    // The index-th event of the type, copied; null when there is none.
    template <typename Event>
    std::unique_ptr<Event> Get(uint32_t type, size_t index = 0) {
        std::lock_guard<std::mutex> lock(mLock);
        for (const auto& event : mEvents) {
            if (event->type == type && index-- == 0) {
                return std::unique_ptr<Event>(static_cast<Event*>(event->Duplicate()));
            }
        }
        return nullptr;
    }

    std::vector<uint32_t> Types() {
        std::lock_guard<std::mutex> lock(mLock);
        std::vector<uint32_t> types;
        for (const auto& event : mEvents) {
            types.push_back(event->type);
        }
        return types;
    }

    std::vector<std::vector<uint8_t>> Packets() {
        std::lock_guard<std::mutex> lock(mLock);
        return mPackets;
    }

private:
    size_t CountLocked(uint32_t type) {
        size_t n = 0;
        for (const auto& event : mEvents) {
            n += event->type == type ? 1 : 0;
        }
        return n;
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<std::unique_ptr<vexqorm::MsgParam>> mEvents;
    std::vector<std::vector<uint8_t>> mPackets;
    std::function<void(const vexqorm::MsgParam&)> mOnEvent;
    std::function<void()> mOnPacket;
};

}  // namespace vextest
