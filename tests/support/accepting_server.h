#pragma once

// The loopback server as the API tests use it, free of any test framework so that the tests
// that see only the public headers can use it too.

#include <cstdlib>

#include "testsfu/test_sfu.h"

namespace vextest {

// Starts `sfu` for connections that find it through their URL's options alone (the
// environment's server address is cleared), its publish answers accepting the offered tracks
// with the publisher's own SSRCs. False when it did not start.
inline bool StartAcceptingServer(testsfu::TestSfu& sfu) {
    unsetenv("SFUIP");
    unsetenv("SFUPORT");
    if (!sfu.Start()) {
        return false;
    }
    testsfu::Script pub;
    pub.echo_ssrcs = true;
    sfu.SetScript(testsfu::kPub, pub);
    return true;
}

}  // namespace vextest
