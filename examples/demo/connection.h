// One publishing or subscribing stream of the demo host, opened either through the flat
// connection API or through the player plug-in table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vexnet/lur_player.h"
#include "vexnet/vexnet.h"

namespace demo {

enum class Role { kPublish, kSubscribe };

class Connection {
public:
    virtual ~Connection() = default;
    virtual int Write(lur_frame** frame) = 0;
    virtual int Read(lur_frame** frame) = 0;
    virtual int Ioctl(const char* command, void* arg) = 0;
    // The opened handle, for the calls that only the flat API has.
    virtual void* handle() const = 0;
    int stream_index() const { return mRole == Role::kPublish ? 0 : 1; }

protected:
    explicit Connection(Role role) : mRole(role) {}
    Role mRole;
};

// The engine's message sink for one connection (called on the library's threads).
using MessageFn = int (*)(void* opaque, int id, void* text, int64_t length);

// Opens `url` (options after "@" included) for `role` through the flat API with a connection
// record for Opus 48 kHz mono and H.264: null with the reason on failure.
std::unique_ptr<Connection> OpenFlat(Role role, const std::string& url, MessageFn on_message,
                                     void* opaque, std::string* why);
// The same through the player plug-in table (process-wide preconfiguration, then open).
std::unique_ptr<Connection> OpenPlayer(Role role, const std::string& url, MessageFn on_message,
                                       void* opaque, std::string* why);

// A frame for vex_net_write with a heap copy of `data`, released by its free_func.
lur_frame* NewHostFrame(const uint8_t* data, size_t size);
void FreeHostFrame(lur_frame* frame);

}  // namespace demo
