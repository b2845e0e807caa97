/*
 * Holds what closed streams leave behind in one locked list. Both reaping calls move entries into
 * a local vector under mLock and join only after releasing it, so Adopt never waits behind a join.
 */
#include "osal/reaper.h"

#include <utility>

namespace osal {

void Reaper::Adopt(std::shared_ptr<Closing> closing) {
    if (closing == nullptr) {
        return;
    }
    lock_guard<mutex> g(mLock);
    mClosing.push_back(std::move(closing));
}

void Reaper::ReapLeft() {
    std::vector<std::shared_ptr<Closing>> done;
    {
        lock_guard<mutex> g(mLock);
        for (auto it = mClosing.begin(); it != mClosing.end();) {
            if ((*it)->ThreadsLeft()) {
                done.push_back(std::move(*it));
                it = mClosing.erase(it);
            } else {
                ++it;
            }
        }
    }
    ReapEach(done);
}

void Reaper::ReapAll() {
    std::vector<std::shared_ptr<Closing>> all;
    {
        lock_guard<mutex> g(mLock);
        all.swap(mClosing);
    }
    ReapEach(all);
}

void Reaper::ReapEach(std::vector<std::shared_ptr<Closing>>& done) {
    for (auto& closing : done) {
        closing->Reap();
        // Drops this reference before the next Reap, which may wait long.
        closing.reset();
    }
}

}  // namespace osal
