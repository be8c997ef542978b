// The agent's locking contract in a form clang checks (-Wthread-safety):
// which monitor guards which data, which functions need one held, which
// take or give one back.  Other compilers see nothing.
//
// Raw monitors are re-entrant and the analysis is not: a function that
// holds a monitor must not take it again itself.  Functions that take a
// monitor inside, where a caller may hold it already, say nothing about it;
// the analysis then checks each of them on its own.
#pragma once

#if defined(__clang__)
#define DREM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DREM_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define DREM_CAPABILITY(name) DREM_THREAD_ANNOTATION(capability(name))
// A guard: holds what its constructor takes until its destructor.
#define DREM_SCOPED_CAPABILITY DREM_THREAD_ANNOTATION(scoped_lockable)
// Data read or written only with the lock held.
#define DREM_GUARDED_BY(lock) DREM_THREAD_ANNOTATION(guarded_by(lock))
// Data reached through the pointer only with the lock held.
#define DREM_PT_GUARDED_BY(lock) DREM_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller holds the locks.
#define DREM_REQUIRES(...) DREM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the locks and returns with them held.
#define DREM_ACQUIRE(...) DREM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function gives back locks its caller holds.
#define DREM_RELEASE(...) DREM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function returns the lock named.
#define DREM_RETURN_CAPABILITY(lock) DREM_THREAD_ANNOTATION(lock_returned(lock))
// The analysis does not follow this function; each use says why.
#define DREM_NO_THREAD_SAFETY_ANALYSIS DREM_THREAD_ANNOTATION(no_thread_safety_analysis)
