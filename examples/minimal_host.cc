// The smallest useful host: subscribes to a stream and prints what it reads for a while.
//   vexnet-minimal-host URL [SECONDS]
// URL may carry the SFU address as options, e.g.
// rtmp://host/app/stream@sfu_ip=1.2.3.4&sfu_port=5000
#include <vexnet/vexnet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

static int on_message(void*, int id, void* text, int64_t) {
    std::printf("message %d: %s\n", id, static_cast<const char*>(text));
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [SECONDS]\n", argv[0]);
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;

    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    cfg.message_callback = on_message;
    net_connection_t* conn = vex_net_create_connection(&cfg);
    net_stream_cfg_t stream = {};
    stream.url = argv[1];
    if (conn == nullptr || vex_net_subscribe_open(conn, &stream) != 1) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        vex_net_destroy_connection(conn);
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long audio = 0, video = 0;
    while (std::chrono::steady_clock::now() < end) {
        lur_frame* frame = nullptr;
        if (vex_net_read(conn, 1, &frame) == 1) {
            (frame->type == 1 ? audio : video)++;
            frame->free_func(frame);  // the host owns every frame it reads
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::printf("read %ld audio and %ld video frames\n", audio, video);
    vex_net_destroy_connection(conn);
    return 0;
}
