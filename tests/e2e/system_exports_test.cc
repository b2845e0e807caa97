// The shared library exports the public names and nothing else, the exported values hold
// what hosts and tools read from them, and its lock wrappers reach their per-thread counters
// without calling the dynamic linker.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "vexnet/vexnet.h"

namespace {

// Finds the file through dladdr, which names the loaded object that holds the address of
// vex_net_read. If the function were linked into the test program itself, the path would be that
// program's, and the callers' check for "libvexnet.so" fails. The empty string returned on failure
// fails the same check.
std::string LibraryPath() {
    Dl_info info = {};
    if (dladdr(reinterpret_cast<void*>(&vex_net_read), &info) == 0) return std::string();
    return info.dli_fname;
}

// Runs nm on the library and keeps the third column of its output. A popen that fails and an nm
// that prints nothing both give an empty set, so the caller must reject an empty result before it
// trusts a loop over the names.
std::set<std::string> DynamicSymbols(const std::string& path) {
    std::set<std::string> out;
    const std::string cmd = "nm -D --defined-only '" + path + "'";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[1024];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        // Each width in the sscanf format is one less than its array, leaving room for the
        // terminating null.
        char addr[64], type[8], name[900];
        if (std::sscanf(line, "%63s %7s %899s", addr, type, name) != 3) continue;
        std::string n = name;
        // With no '@' in the name, find gives npos and substr keeps it whole; "f@@V1" and "f@V1"
        // both become "f".
        n = n.substr(0, n.find('@'));  // without the version node
        out.insert(n);
    }
    pclose(p);
    return out;
}

TEST(SystemExports, OnlyThePublicNamesLeaveTheLibrary) {
    const std::string path = LibraryPath();
    ASSERT_NE(std::string::npos, path.find("libvexnet.so")) << path;
    const std::set<std::string> names = DynamicSymbols(path);
    ASSERT_FALSE(names.empty()) << "nm gave nothing for " << path;
    // regex_match must cover the whole name, so an alternative without ".*" admits exactly that
    // symbol. The mangled ones carry the length before each identifier: 7 for vexqorm, 11 for
    // kMinBitrate. Renaming one means changing its number too.
    const std::regex allowed(
        "vex_net_.*|qorm_collect_config|get_lur_funcs|global_settings|gAvsyncEnable|"
        "sender_queue_length|allow_data_to_kiv|__cb_aes_(create|init|decrypt|free)|"
        "_Z[0-9]+OS_Http(Get|Post).*|_Z.*12QormContext2.*|_ZN7vexqorm(11kMinBitrate|11kMaxBitrate|"
        "21kMinBitrateMultiplier|15bwDiffThreshold|22bwDiffPercentThreshold|"
        "16bwDeltaThreshold)E|_Z[0-9]+(set_http_get_func|set_http_post_func|set_http_functions|"
        "check_http_os_func).*|VEXNET_[0-9]+");
    for (const std::string& n : names) {
        EXPECT_TRUE(std::regex_match(n, allowed)) << "exported but not public: " << n;
    }
    // The loop above would still pass if an export vanished; this one catches that.
    for (const char* required :
         {"vex_net_create_connection", "vex_net_read", "vex_net_write", "vex_net_ioctl",
          "qorm_collect_config", "get_lur_funcs", "gAvsyncEnable", "sender_queue_length",
          "_Z10OS_HttpGetPKcPci", "_ZN7vexqorm11kMinBitrateE", "_ZN12QormContext24StopEv"}) {
        EXPECT_EQ(1u, names.count(required)) << "not exported: " << required;
    }
}

TEST(SystemExports, ExportedValuesHoldTheirSettings) {
    struct Int64Value {
        const char* symbol;
        int64_t value;
    };
    for (const Int64Value& v : {Int64Value{"_ZN7vexqorm11kMinBitrateE", 100000},
                                Int64Value{"_ZN7vexqorm11kMaxBitrateE", 6000000},
                                Int64Value{"_ZN7vexqorm15bwDiffThresholdE", 20000}}) {
        // dlsym returns an untyped address, so the cast alone decides how many bytes are read and
        // how. A variable whose type changes in the library needs the matching cast here.
        const void* p = dlsym(RTLD_DEFAULT, v.symbol);
        ASSERT_NE(nullptr, p) << v.symbol;
        EXPECT_EQ(v.value, *static_cast<const int64_t*>(p)) << v.symbol;
    }
    const void* queue = dlsym(RTLD_DEFAULT, "sender_queue_length");
    ASSERT_NE(nullptr, queue);
    EXPECT_EQ(3000, *static_cast<const int*>(queue));
    const void* multiplier = dlsym(RTLD_DEFAULT, "_ZN7vexqorm21kMinBitrateMultiplierE");
    ASSERT_NE(nullptr, multiplier);
    EXPECT_DOUBLE_EQ(0.2, *static_cast<const double*>(multiplier));
    const void* percent = dlsym(RTLD_DEFAULT, "_ZN7vexqorm22bwDiffPercentThresholdE");
    ASSERT_NE(nullptr, percent);
    // Compared as float, because 0.05f widened to double is not equal to 0.05.
    EXPECT_FLOAT_EQ(0.05f, *static_cast<const float*>(percent));
    const void* delta = dlsym(RTLD_DEFAULT, "_ZN7vexqorm16bwDeltaThresholdE");
    ASSERT_NE(nullptr, delta);
    EXPECT_DOUBLE_EQ(0.2, *static_cast<const double*>(delta));
    const void* avsync = dlsym(RTLD_DEFAULT, "gAvsyncEnable");
    ASSERT_NE(nullptr, avsync);
    EXPECT_EQ(1, *static_cast<const uint8_t*>(avsync));  // 1 from load until a track restarts
}

// Every library lock and unlock counts the locks its thread holds. Through the dynamic TLS
// model each count costs a call of __tls_get_addr, a few percent of a subscriber's CPU; the
// static model reads the counter at a fixed offset from the thread pointer.
TEST(SystemLibrary, LockWrappersReachTheirCountersWithoutTheDynamicLinker) {
    const std::string path = LibraryPath();
    ASSERT_NE(std::string::npos, path.find("libvexnet.so")) << path;
    // Only the functions' first lines and the calls in question.
    const std::string cmd =
        "objdump -d -C --no-show-raw-insn '" + path + "' | grep -E '>:$|__tls_get_addr'";
    // popen succeeds even when objdump cannot run; the output is then empty, and the check for the
    // three wrappers below is what fails.
    std::FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, p);
    const std::regex header("^[0-9a-f]+ <(.+)>:$");
    const std::regex bookkeeping(
        "osal_(lock|unlock|trylock)|osal::(recursive_)?mutex::(lock|unlock|try_lock)\\(\\)|"
        "osal::(LocksHeld|RunWhenUnlocked)\\(.*\\)|\\(anonymous namespace\\)::(Taken|Released)"
        "\\(\\)");
    std::set<std::string> seen;
    std::set<std::string> calling;
    std::string function;
    // Holds from one function's header to the next, so a call line is charged to the header last
    // read.
    bool counted = false;
    char line[4096];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::smatch m;
        // The cheap suffix test spares call lines the regex, and the size check keeps size() - 2
        // from wrapping. A header that itself names __tls_get_addr, such as a linker stub's, is
        // taken here as a header and not as a call.
        const bool named = text.size() > 2 && text.compare(text.size() - 2, 2, ">:") == 0;
        if (named && std::regex_match(text, m, header)) {
            function = m[1];
            counted = std::regex_match(function, bookkeeping);
            if (counted) seen.insert(function);
        } else if (counted && text.find("__tls_get_addr") != std::string::npos) {
            calling.insert(function);
        }
    }
    pclose(p);
    // Without this, a listing that lacks the wrappers would pass with nothing examined.
    for (const char* wrapper : {"osal_lock", "osal_unlock", "osal_trylock"}) {
        EXPECT_EQ(1u, seen.count(wrapper)) << "not in the library's code: " << wrapper;
    }
    for (const std::string& f : calling) {
        ADD_FAILURE() << f << " calls __tls_get_addr";
    }
}

}  // namespace
