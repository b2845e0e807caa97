// Result codes of every connection and frame call for handles that cannot be used: null, never
// created, created but not opened, and destroyed. None of them is dereferenced (AddressSanitizer
// would report a read of the destroyed handle).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vexnet/vexnet.h"

namespace vextest {
namespace {

// The values index both the want array of a case and the handles array, so all three must keep the
// same order. kKinds comes last because it serves as their size.
enum Kind { kNull = 0, kUnregistered, kUnopened, kDestroyed, kKinds };

// The call takes a void pointer so that an address that never was a handle can be passed through
// the same table.
struct CallCase {
    const char* name;
    std::function<int(void*)> call;
    int want[kKinds];  // by Kind
};

int g_freed = 0;
// Only counts, because the frame and its payload are locals of the test and must not be deleted.
void CountFree(lur_frame*) { ++g_freed; }

TEST(ConnResultCodesTest, EveryCallRefusesUnusableHandles) {
    net_stream_cfg_t stream = {0, "rtmp://h/a/s", 0};
    net_stream_cfg_t noUrl = {0, nullptr, 0};
    // The frame has data, a size of 16 and a free function, so a refused write can be put down to
    // the handle and not to an empty frame.
    uint8_t payload[16] = {0, 0, 0, 1, 0x65};
    lur_frame frame = {};
    frame.data = payload;
    frame.size = sizeof(payload);
    frame.free_func = CountFree;
    lur_frame* framePtr = &frame;
    // Points at a known frame, so a refused read that cleared or replaced the output would show.
    lur_frame* readOut = &frame;
    lur_worker_demux_info info;
    // The sevens here and below are marks: they must still be there after every refused call.
    int32_t pub[2] = {7, 7};
    int64_t cache = 7;
    int uid = 7;

    // The lambdas capture the locals above by reference. For the unopened handle, update and close
    // succeed with the matching index, 0 for publish and 1 for subscribe, and fail with the other.
    // The open rows pass no record or no URL, so they fail and leave that handle unopened for the
    // rows after them.
    const std::vector<CallCase> cases = {
        {"publish_open",
         [&](void* h) { return vex_net_publish_open(h, nullptr); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL}},
        {"publish_open no url",
         [&](void* h) { return vex_net_publish_open(h, &noUrl); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL}},
        {"subscribe_open",
         [&](void* h) { return vex_net_subscribe_open(h, nullptr); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL}},
        {"subscribe_open no url",
         [&](void* h) { return vex_net_subscribe_open(h, &noUrl); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL}},
        {"publish_update",
         [&](void* h) { return vex_net_publish_update(h, 0, &stream); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_OK, VEXNET_EFAIL}},
        {"publish_update index 1",
         [&](void* h) { return vex_net_publish_update(h, 1, &stream); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL}},
        {"publish_update null record",
         [&](void* h) { return vex_net_publish_update(h, 0, nullptr); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL}},
        {"subscribe_update",
         [&](void* h) { return vex_net_subscribe_update(h, 1, &stream); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_OK, VEXNET_EFAIL}},
        {"subscribe_update index 0",
         [&](void* h) { return vex_net_subscribe_update(h, 0, &stream); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL}},
        {"publish_close",
         [&](void* h) { return vex_net_publish_close(h, 0); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_OK, VEXNET_EFAIL}},
        {"publish_close index 1",
         [&](void* h) { return vex_net_publish_close(h, 1); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL}},
        {"subscribe_close",
         [&](void* h) { return vex_net_subscribe_close(h, 1); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_OK, VEXNET_EFAIL}},
        {"subscribe_close index 0",
         [&](void* h) { return vex_net_subscribe_close(h, 0); },
         {VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL, VEXNET_EFAIL}},
        {"reload",
         [&](void* h) { return vex_net_reload(h); },
         {VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL}},
        {"get_uid_with_url",
         [&](void* h) { return vex_net_get_uid_with_url(h, "rtmp://h/a/s", &uid); },
         {VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL}},
        {"read",
         [&](void* h) { return vex_net_read(h, 1, &readOut); },
         {VEXNET_EREAD, VEXNET_EREAD, VEXNET_EREAD, VEXNET_EREAD}},
        {"write",
         [&](void* h) { return vex_net_write(h, 0, &framePtr); },
         {VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL}},
        {"get_stream_info",
         [&](void* h) { return vex_net_get_stream_info(h, 1, 0, &info); },
         {VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL}},
        {"get_pub_info",
         [&](void* h) { return vex_net_get_pub_info(h, 0, pub); },
         {VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL}},
        {"get_video_cache_size",
         [&](void* h) { return vex_net_get_video_cache_size(h, 1, &cache); },
         {VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL, VEXNET_EINVAL}},
    };

    net_conn_cfg_t cfg;
    net_conn_cfg_init(&cfg);
    net_connection_t* unopened = vex_net_create_connection(&cfg);
    ASSERT_NE(nullptr, unopened);
    // Both handles exist before one is destroyed. If the other were created afterwards, it could
    // get the freed address, and the destroyed pointer would then name a live handle.
    net_connection_t* destroyed = vex_net_create_connection(&cfg);
    ASSERT_NE(nullptr, destroyed);
    ASSERT_EQ(VEXNET_OK, vex_net_destroy_connection(destroyed));
    // The address of a plain int stands for a pointer that create never returned.
    int notAHandle = 0;
    // Listed in the order of Kind, as k selects both the handle and its wanted result.
    void* handles[kKinds] = {nullptr, &notAHandle, unopened, destroyed};

    for (const CallCase& c : cases) {
        for (int k = 0; k < kKinds; ++k) {
            // The kind appears as its number, from 0 for null to 3 for destroyed.
            SCOPED_TRACE(std::string(c.name) + " on handle kind " + std::to_string(k));
            EXPECT_EQ(c.want[k], c.call(handles[k]));
        }
    }
    // Refused calls leave what they were given alone.
    EXPECT_EQ(0, g_freed);
    // The 20 cases run on four kinds of handle, 80 calls in all. A call that wrote its output
    // before checking the handle would have changed one of these values.
    EXPECT_EQ(&frame, readOut);
    EXPECT_EQ(7, uid);
    EXPECT_EQ(7, pub[0]);
    EXPECT_EQ(7, cache);

    // Destroy is kept out of the table, since there it would end the unopened handle while later
    // rows still need it.
    EXPECT_EQ(VEXNET_EFAIL, vex_net_destroy_connection(nullptr));
    EXPECT_EQ(VEXNET_EFAIL, vex_net_destroy_connection(&notAHandle));
    EXPECT_EQ(VEXNET_EFAIL, vex_net_destroy_connection(destroyed));
    // The update and close calls that returned OK left this handle registered, so the first
    // destroy succeeds. It also removes the handle, which is why the second is refused.
    EXPECT_EQ(VEXNET_OK, vex_net_destroy_connection(unopened));
    EXPECT_EQ(VEXNET_EFAIL, vex_net_destroy_connection(unopened));
}

}  // namespace
}  // namespace vextest
