#pragma once

// Lock contracts for clang's -Wthread-safety, kept inside playout because vex_playout links no
// other target of ours; other compilers see nothing.

#if defined(__clang__)
#define RTC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RTC_THREAD_ANNOTATION(x)
#endif

#define RTC_CAPABILITY(name) RTC_THREAD_ANNOTATION(capability(name))
#define RTC_SCOPED_CAPABILITY RTC_THREAD_ANNOTATION(scoped_lockable)
#define RTC_GUARDED_BY(lock) RTC_THREAD_ANNOTATION(guarded_by(lock))
#define RTC_PT_GUARDED_BY(lock) RTC_THREAD_ANNOTATION(pt_guarded_by(lock))
#define RTC_REQUIRES(...) RTC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define RTC_ACQUIRE(...) RTC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RTC_RELEASE(...) RTC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RTC_TRY_ACQUIRE(...) RTC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RTC_NO_THREAD_SAFETY_ANALYSIS RTC_THREAD_ANNOTATION(no_thread_safety_analysis)
