/*
 * Wraps two ways of reaching the streaming library behind one Connection interface, so the caller
 * picks an opener once and then writes, reads and sends commands the same way. Each opener
 * configures the library, opens the stream and returns an object that owns it and closes it on
 * destruction; on failure it fills the reason and returns null. The frame helpers build the heap
 * frames that the caller passes to Write.
 */
#include "demo/connection.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace demo {

namespace {

// Owns the handle and destroys it with the object. Write uses stream index 0 and Read index 1,
// matching stream_index(), which Ioctl uses to address the side that this connection's role
// opened.
class FlatConnection : public Connection {
public:
    FlatConnection(Role role, net_connection_t* handle) : Connection(role), mHandle(handle) {}
    ~FlatConnection() override { vex_net_destroy_connection(mHandle); }
    int Write(lur_frame** frame) override { return vex_net_write(mHandle, 0, frame); }
    int Read(lur_frame** frame) override { return vex_net_read(mHandle, 1, frame); }
    int Ioctl(const char* command, void* arg) override {
        return vex_net_ioctl(mHandle, stream_index(), command, arg);
    }
    void* handle() const override { return mHandle; }

private:
    net_connection_t* mHandle;
};

// Owns the stream and closes it through the same function table that opened it. The table's calls
// take the stream itself, so no stream index is needed here.
class PlayerConnection : public Connection {
public:
    PlayerConnection(Role role, const lur_funcs_t* funcs, qorm_stream_t* stream)
        : Connection(role), mFuncs(funcs), mStream(stream) {}
    ~PlayerConnection() override { mFuncs->close(mStream); }
    int Write(lur_frame** frame) override { return mFuncs->write(frame, mStream); }
    int Read(lur_frame** frame) override { return mFuncs->read(frame, mStream); }
    int Ioctl(const char* command, void* arg) override {
        return mFuncs->ioctl(mStream, command, arg);
    }
    void* handle() const override { return mStream->handle; }

private:
    const lur_funcs_t* mFuncs;
    qorm_stream_t* mStream;
};

// The table's preconfig takes values as strings, so pointers travel as decimal text.
std::string Address(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// Copies the payload, so the caller may reuse its buffer at once. calloc zeroes the fields not set
// here, leaving type, timestamps and flags for the caller to fill in. Returns null, with nothing
// leaked, if either allocation fails.
lur_frame* NewHostFrame(const uint8_t* data, size_t size) {
    auto* f = static_cast<lur_frame*>(std::calloc(1, sizeof(lur_frame)));
    if (f == nullptr) return nullptr;
    f->data = static_cast<uint8_t*>(std::malloc(size));
    if (f->data == nullptr) {
        std::free(f);
        return nullptr;
    }
    std::memcpy(f->data, data, size);
    f->size = static_cast<int32_t>(size);
    f->free_func = &FreeHostFrame;
    return f;
}

// Matches the two allocations in NewHostFrame, so it is meant for frames made there. Null is
// accepted.
void FreeHostFrame(lur_frame* frame) {
    if (frame == nullptr) return;
    std::free(frame->data);
    std::free(frame);
}

std::unique_ptr<Connection> OpenFlat(Role role, const std::string& url, MessageFn on_message,
                                     void* opaque, std::string* why) {
    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    cfg.message_callback = on_message;
    cfg.message_opaque = opaque;
    std::strncpy(cfg.help_prefix, "vexnet-demo", sizeof(cfg.help_prefix) - 1);
    cfg.local.audio_format = VEXNET_AUDIO_OPUS;
    cfg.local.aac_profile = 0;
    cfg.local.sample_rate = 48000;
    cfg.local.channels = 1;
    cfg.local.video_codec = VEXNET_VIDEO_H264;
    net_connection_t* handle = vex_net_create_connection(&cfg);
    if (handle == nullptr) {
        *why = "the library could not create a connection";
        return nullptr;
    }
    net_stream_cfg_t stream = {};
    stream.url = url.c_str();
    const int rc = role == Role::kPublish ? vex_net_publish_open(handle, &stream)
                                          : vex_net_subscribe_open(handle, &stream);
    if (rc < 0) {
        // No FlatConnection owns the handle yet, so it has to be destroyed here.
        vex_net_destroy_connection(handle);
        *why = "the library refused to open " + url + " (result " + std::to_string(rc) + ")";
        return nullptr;
    }
    return std::make_unique<FlatConnection>(role, handle);
}

std::unique_ptr<Connection> OpenPlayer(Role role, const std::string& url, MessageFn on_message,
                                       void* opaque, std::string* why) {
    const lur_funcs_t* funcs = get_lur_funcs(2);
    if (funcs == nullptr) {
        *why = "the library has no player table of version 2";
        return nullptr;
    }
    // Preconfiguration is process-wide and snapshot at each open, so each open sets its own
    // message sink first.
    const std::pair<const char*, std::string> keys[] = {
        {"MessageCallback", Address(reinterpret_cast<void*>(on_message))},
        {"MessageCbParam", Address(opaque)},
        {"AudioFormat", "opus"},
        {"AudioSampleRate", "48000"},
        {"AudioChannels", "1"},
    };
    // The first refused key ends the attempt before any stream is opened, so there is nothing to
    // close on that path.
    for (const auto& kv : keys) {
        const int rc = funcs->preconfig(kv.first, kv.second.c_str());
        if (rc != VEXNET_OK) {
            *why = std::string("the player table refused ") + kv.first + " (result " +
                   std::to_string(rc) + ")";
            return nullptr;
        }
    }
    qorm_stream_t* stream = funcs->open(url.c_str(), role == Role::kPublish ? "w" : "r");
    if (stream == nullptr) {
        *why = "the player table could not open " + url;
        return nullptr;
    }
    return std::make_unique<PlayerConnection>(role, funcs, stream);
}

}  // namespace demo
