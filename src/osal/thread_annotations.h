/*
 * Wraps clang's lock attributes in macros that expand to nothing elsewhere, so annotated classes
 * build with other compilers too.
 */
#pragma once

// Lock contracts checked by clang's -Wthread-safety. Other compilers see nothing.

#if defined(__clang__)
#define VEX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEX_THREAD_ANNOTATION(x)
#endif

#define VEX_CAPABILITY(name) VEX_THREAD_ANNOTATION(capability(name))
#define VEX_SCOPED_CAPABILITY VEX_THREAD_ANNOTATION(scoped_lockable)
#define VEX_GUARDED_BY(lock) VEX_THREAD_ANNOTATION(guarded_by(lock))
// Covers the data a pointer leads to, not the pointer itself.
#define VEX_PT_GUARDED_BY(lock) VEX_THREAD_ANNOTATION(pt_guarded_by(lock))
#define VEX_REQUIRES(...) VEX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VEX_ACQUIRE(...) VEX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VEX_RELEASE(...) VEX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VEX_TRY_ACQUIRE(...) VEX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// For functions that take the lock themselves: a caller already holding a non-recursive one would
// deadlock.
#define VEX_EXCLUDES(...) VEX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VEX_RETURN_CAPABILITY(x) VEX_THREAD_ANNOTATION(lock_returned(x))
#define VEX_NO_THREAD_SAFETY_ANALYSIS VEX_THREAD_ANNOTATION(no_thread_safety_analysis)
