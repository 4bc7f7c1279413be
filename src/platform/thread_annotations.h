// Lock statements the compiler checks: macros over clang's thread safety
// attributes. A member names the lock that guards it (GUARDED_BY), a
// function the locks it expects held (REQUIRES) or must not hold (EXCLUDES),
// and a lock type what its functions do to it (ACQUIRE, RELEASE). The clang
// build compiles with -Wthread-safety, so a read of a guarded member without
// its lock fails the build; on compilers without the attributes (g++, mingw)
// every macro is empty and the code is unchanged.
//
// Header only; nothing here runs. The lock types themselves are in mutex.h
// and the guards beside it.
#ifndef PLATFORM_THREAD_ANNOTATIONS_H_
#define PLATFORM_THREAD_ANNOTATIONS_H_

// g++ knows __has_attribute but none of these attributes, so the test for the
// attribute itself is what keeps the macros empty there.
#if defined(__has_attribute)
#if __has_attribute(capability) && __has_attribute(guarded_by)
#define PLATFORM_THREAD_ATTRIBUTE(x) __attribute__((x))
#endif
#endif
#ifndef PLATFORM_THREAD_ATTRIBUTE
#define PLATFORM_THREAD_ATTRIBUTE(x)
#endif

// On a class: its objects are locks. `name` appears in the messages ("mutex").
#define CAPABILITY(name) PLATFORM_THREAD_ATTRIBUTE(capability(name))
// On a class: an object that holds a lock from construction to destruction.
#define SCOPED_CAPABILITY PLATFORM_THREAD_ATTRIBUTE(scoped_lockable)

// On a member or global: read or written only with `lock` held (reads may
// hold it shared).
#define GUARDED_BY(lock) PLATFORM_THREAD_ATTRIBUTE(guarded_by(lock))
// On a pointer (raw or smart): what it points to is guarded by `lock`; the
// pointer itself is not.
#define PT_GUARDED_BY(lock) PLATFORM_THREAD_ATTRIBUTE(pt_guarded_by(lock))

// On a lock member: the order in which it is taken with the locks listed
// (checked by clang's -Wthread-safety-beta, which the clang build enables).
#define ACQUIRED_BEFORE(...) PLATFORM_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PLATFORM_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))

// On a function: the caller holds the locks (exclusively, or at least shared).
#define REQUIRES(...) PLATFORM_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PLATFORM_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))

// On a function: it takes the locks and returns holding them; with no
// argument, on a member of a lock type, the lock is the object itself.
#define ACQUIRE(...) PLATFORM_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PLATFORM_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))

// On a function: the caller holds the locks and the function lets them go.
// RELEASE_GENERIC releases a lock held either way (a guard's destructor).
#define RELEASE(...) PLATFORM_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PLATFORM_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PLATFORM_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))

// On a function: it tries to take the locks and holds them when it returns
// `success` (true or false).
#define TRY_ACQUIRE(...) PLATFORM_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
    PLATFORM_THREAD_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))

// On a function: the caller must not hold the locks (the function takes them
// itself, and none of them is recursive).
#define EXCLUDES(...) PLATFORM_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// On a function: it checks at run time that the lock is held, and from its
// call on the analysis takes it as held.
#define ASSERT_CAPABILITY(lock) PLATFORM_THREAD_ATTRIBUTE(assert_capability(lock))
#define ASSERT_SHARED_CAPABILITY(lock) PLATFORM_THREAD_ATTRIBUTE(assert_shared_capability(lock))

// On a function: it returns (a reference to) `lock`, so that locking its
// result counts as locking `lock`.
#define RETURN_CAPABILITY(lock) PLATFORM_THREAD_ATTRIBUTE(lock_returned(lock))

// On a function: its body is not checked. Only where the analysis cannot
// follow the locking (a lock handed between functions, lock-free reader
// slots), narrowly, with a line that says why.
#define NO_THREAD_SAFETY_ANALYSIS PLATFORM_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif  // PLATFORM_THREAD_ANNOTATIONS_H_
