// Lock statements the compiler checks: macros over clang's thread safety
// attributes. A member names the lock that guards it (BROKER_GUARDED_BY), a
// function the locks it expects held (BROKER_REQUIRES) or must not hold
// (BROKER_EXCLUDES), and a lock type what its functions do to it
// (BROKER_ACQUIRE, BROKER_RELEASE). The clang build compiles with
// -Wthread-safety, so a read of a guarded member without its lock fails the
// build; on compilers without the attributes (g++, mingw) every macro is
// empty and the code is unchanged. The names carry the project's prefix, so
// that they meet no other library's annotation macros.
//
// Header only; nothing here runs. The lock types themselves are in mutex.h
// and the guards beside it.
#ifndef PLATFORM_THREAD_ANNOTATIONS_H_
#define PLATFORM_THREAD_ANNOTATIONS_H_

// A definition of one of these names from elsewhere would silently change
// what the clang build checks: refuse it.
#if defined(BROKER_THREAD_ATTRIBUTE) || defined(BROKER_CAPABILITY) ||                              \
    defined(BROKER_SCOPED_CAPABILITY) || defined(BROKER_GUARDED_BY) ||                             \
    defined(BROKER_PT_GUARDED_BY) || defined(BROKER_ACQUIRED_BEFORE) ||                            \
    defined(BROKER_ACQUIRED_AFTER) || defined(BROKER_REQUIRES) ||                                  \
    defined(BROKER_REQUIRES_SHARED) || defined(BROKER_ACQUIRE) ||                                  \
    defined(BROKER_ACQUIRE_SHARED) || defined(BROKER_RELEASE) || defined(BROKER_RELEASE_SHARED) || \
    defined(BROKER_RELEASE_GENERIC) || defined(BROKER_TRY_ACQUIRE) ||                              \
    defined(BROKER_TRY_ACQUIRE_SHARED) || defined(BROKER_EXCLUDES) ||                              \
    defined(BROKER_ASSERT_CAPABILITY) || defined(BROKER_ASSERT_SHARED_CAPABILITY) ||               \
    defined(BROKER_RETURN_CAPABILITY) || defined(BROKER_NO_THREAD_SAFETY_ANALYSIS)
#error "a lock annotation macro (BROKER_...) is defined before platform/thread_annotations.h"
#endif

// g++ knows __has_attribute but none of these attributes, so the test for the
// attribute itself is what keeps the macros empty there.
#if defined(__has_attribute)
#if __has_attribute(capability) && __has_attribute(guarded_by)
#define BROKER_THREAD_ATTRIBUTE(x) __attribute__((x))
#endif
#endif
#if !defined(BROKER_THREAD_ATTRIBUTE)
#define BROKER_THREAD_ATTRIBUTE(x)
#endif

// On a class: its objects are locks. `name` appears in the messages ("mutex").
#define BROKER_CAPABILITY(name) BROKER_THREAD_ATTRIBUTE(capability(name))
// On a class: an object that holds a lock from construction to destruction.
#define BROKER_SCOPED_CAPABILITY BROKER_THREAD_ATTRIBUTE(scoped_lockable)

// On a member or global: read or written only with `lock` held (reads may
// hold it shared).
#define BROKER_GUARDED_BY(lock) BROKER_THREAD_ATTRIBUTE(guarded_by(lock))
// On a pointer (raw or smart): what it points to is guarded by `lock`; the
// pointer itself is not.
#define BROKER_PT_GUARDED_BY(lock) BROKER_THREAD_ATTRIBUTE(pt_guarded_by(lock))

// On a lock member: the order in which it is taken with the locks listed
// (checked by clang's -Wthread-safety-beta, which the clang build enables).
#define BROKER_ACQUIRED_BEFORE(...) BROKER_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define BROKER_ACQUIRED_AFTER(...) BROKER_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// On a function: the caller holds the locks (exclusively, or at least shared).
#define BROKER_REQUIRES(...) BROKER_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define BROKER_REQUIRES_SHARED(...) BROKER_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))

// On a function: it takes the locks and returns holding them; with no
// argument, on a member of a lock type, the lock is the object itself.
#define BROKER_ACQUIRE(...) BROKER_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define BROKER_ACQUIRE_SHARED(...) BROKER_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))

// On a function: the caller holds the locks and the function lets them go.
// BROKER_RELEASE_GENERIC releases a lock held either way (a guard's destructor).
#define BROKER_RELEASE(...) BROKER_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define BROKER_RELEASE_SHARED(...) BROKER_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define BROKER_RELEASE_GENERIC(...) BROKER_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))

// On a function: it tries to take the locks and holds them when it returns
// `success` (true or false).
#define BROKER_TRY_ACQUIRE(...) BROKER_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define BROKER_TRY_ACQUIRE_SHARED(...) \
    BROKER_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))

// On a function: the caller must not hold the locks (the function takes them
// itself, and none of them is recursive).
#define BROKER_EXCLUDES(...) BROKER_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// On a function: it checks at run time that the lock is held, and from its
// call on the analysis takes it as held.
#define BROKER_ASSERT_CAPABILITY(lock) BROKER_THREAD_ATTRIBUTE(assert_capability(lock))
#define BROKER_ASSERT_SHARED_CAPABILITY(lock) \
    BROKER_THREAD_ATTRIBUTE(assert_shared_capability(lock))

// On a function: it returns (a reference to) `lock`, so that locking its
// result counts as locking `lock`.
#define BROKER_RETURN_CAPABILITY(lock) BROKER_THREAD_ATTRIBUTE(lock_returned(lock))

// On a function: its body is not checked. Only where the analysis cannot
// follow the locking (a lock handed between functions, lock-free reader
// slots), narrowly, with a line that says why.
#define BROKER_NO_THREAD_SAFETY_ANALYSIS BROKER_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif  // PLATFORM_THREAD_ANNOTATIONS_H_
