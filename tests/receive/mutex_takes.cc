#include "mutex_takes.h"

#include "osal/osal.h"

namespace {

thread_local int tMutexTakes = 0;

}  // namespace

// osal::mutex::lock() under the names the linker's --wrap gives it.
extern "C" void __real__ZN4osal5mutex4lockEv(osal::mutex* mutex);
extern "C" void __wrap__ZN4osal5mutex4lockEv(osal::mutex* mutex);

extern "C" void __wrap__ZN4osal5mutex4lockEv(osal::mutex* mutex) {
    ++tMutexTakes;
    __real__ZN4osal5mutex4lockEv(mutex);
}

namespace receivetest {

int MutexTakesOfThisThread() { return tMutexTakes; }

}  // namespace receivetest
