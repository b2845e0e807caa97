/*
 * Routes HTTP GET and POST through two atomic function slots that can be replaced at run time. The
 * platform pair is stored during static initialisation, and a call that finds its slot empty
 * stores it again. The call then goes to the function with no osal lock held.
 */
#include "telemetry/http_functions.h"

#include <atomic>

#include "osal/osal.h"
#include "telemetry/os_http.h"

namespace {

std::atomic<http_get_func> g_get_func{nullptr};
std::atomic<http_post_func> g_post_func{nullptr};

const char* const kDefaultHeaders[] = {"Content-Type:application/json"};

struct LoadTimeRegistration {
    LoadTimeRegistration() { register_os_routines_to_native(); }
};

// The slots are constant-initialised to null before this constructor runs, so its stores are not
// overwritten by their initialisation.
const LoadTimeRegistration g_registration;

}  // namespace

void set_http_get_func(http_get_func f) { g_get_func.store(f); }

void set_http_post_func(http_post_func f) { g_post_func.store(f); }

bool check_http_os_func() { return g_get_func.load() != nullptr && g_post_func.load() != nullptr; }

void set_http_functions() {
    // Both slots are written even if only one was empty.
    set_http_get_func(os_http_get);
    set_http_post_func(os_http_post);
}

void register_os_routines_to_native() { set_http_functions(); }

int OS_HttpGet(const char* url, char* reply, int reply_size) {
    if (g_get_func.load() == nullptr) {
        set_http_functions();
    }
    // One load serves both the check and the call, so a concurrent change of the slot cannot slip
    // a null in between.
    http_get_func f = g_get_func.load();
    if (f == nullptr) {
        return -1;
    }
    // A host's function may wait on locks of its own that its threads hold while calling us.
    osal::AssertNoLockHeld("http get");
    return f(url, reply, reply_size);
}

int OS_HttpPost(const char* url, const char* const* header_array, int header_count,
                const char* data, int data_len, char* reply, int reply_size) {
    if (g_post_func.load() == nullptr) {
        set_http_functions();
    }
    http_post_func f = g_post_func.load();
    if (f == nullptr) {
        return 400;
    }
    // The caller's array is not read here when the count is zero.
    if (header_count == 0) {
        header_array = kDefaultHeaders;
        header_count = 1;
    }
    osal::AssertNoLockHeld("http post");
    return f(url, header_array, header_count, data, data_len, reply, reply_size);
}
