#pragma once

// Counts the osal::mutex takes of the calling thread. The receive tests are linked with --wrap
// for osal::mutex::lock, so every take from outside the OS layer passes through the count.

namespace receivetest {

int MutexTakesOfThisThread();

// The takes fn makes on this thread.
template <typename Fn>
int MutexTakesOf(Fn fn) {
    const int before = MutexTakesOfThisThread();
    fn();
    return MutexTakesOfThisThread() - before;
}

}  // namespace receivetest
