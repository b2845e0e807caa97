#pragma once

// Bounded reuse of list nodes: a node done with goes to a spare list, and its node and what it
// owns serve a later entry, so a steady stream allocates nothing. The most recently returned
// spare is reused first, while its memory is still warm.

#include <cstddef>
#include <list>

namespace Plexa {

// Moves the first node of `from` into `spare` while `spare` holds fewer than `limit`;
// otherwise that node is freed.
template <typename T>
void RecycleFront(std::list<T>& from, std::list<T>& spare, size_t limit) {
    if (spare.size() < limit) {
        spare.splice(spare.begin(), from, from.begin());
    } else {
        from.pop_front();
    }
}

// Appends a spare node to `to`, still holding its old value for the caller to overwrite, or
// a value-initialised one when there is none; returns the appended value.
template <typename T>
T& AppendSpare(std::list<T>& to, std::list<T>& spare) {
    if (spare.empty()) {
        to.emplace_back();
    } else {
        to.splice(to.end(), spare, spare.begin());
    }
    return to.back();
}

}  // namespace Plexa
