// Counts the heap allocations made through operator new while `g_count_allocations` is set.
// It replaces the global operators, so include it from exactly one file of a bench program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<bool> g_count_allocations{false};
inline std::atomic<int64_t> g_allocations{0};

// Out of line so the compiler does not pair the replacement operators with malloc and free.
__attribute__((noinline)) void* CountedAlloc(size_t size) {
    if (g_count_allocations.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size > 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

__attribute__((noinline)) void CountedFree(void* p) { std::free(p); }

void* operator new(size_t size) { return CountedAlloc(size); }
void* operator new[](size_t size) { return CountedAlloc(size); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }
