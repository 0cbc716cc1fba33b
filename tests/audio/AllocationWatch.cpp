/*
 * Counts heap allocations made on one thread by sitting in the allocator: normally it defines the
 * C allocation functions itself and forwards them to glibc's __libc_ entry points; under the
 * address sanitizer it installs the sanitizer's malloc hook instead. Both paths call note, which
 * counts only while watching is on and the calling thread is the watched one. watch resets the
 * count, sets the thread and turns watching on; stop turns it off; count reads the total.
 */
#include "AllocationWatch.h"

#include <atomic>
#include <cstddef>

#if defined (__has_feature)
 #if __has_feature (address_sanitizer)
  #define QARN_ALLOCATOR_OF_SANITIZER 1
 #endif
#endif

#if defined (__SANITIZE_ADDRESS__)
 #define QARN_ALLOCATOR_OF_SANITIZER 1
#endif

#if QARN_ALLOCATOR_OF_SANITIZER
 #include <sanitizer/allocator_interface.h>
#endif

#if ! QARN_ALLOCATOR_OF_SANITIZER
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);
}
#endif

namespace
{
    // Relaxed loads and adds, since every allocation in the process passes through note; the count
    // needs no ordering with other memory.
    std::atomic<bool> watching { false };
    std::atomic<pthread_t> watched {};
    std::atomic<long> allocations { 0 };

    inline void note()
    {
        if (watching.load (std::memory_order_relaxed) && pthread_equal (pthread_self(), watched.load (std::memory_order_relaxed)))
            allocations.fetch_add (1, std::memory_order_relaxed);
    }
}

#if QARN_ALLOCATOR_OF_SANITIZER
// The address sanitizer keeps the allocator (its own, with the red zones it
// checks) and tells every allocation to a hook: replacing malloc and free
// here would hand the C library memory that the sanitizer made, and the
// other way round.
namespace
{
    void noteAllocation (const volatile void*, size_t)   { note(); }
    void noteRelease (const volatile void*)              {}

    // Installed during static initialisation, so the hook is in place before any test calls watch.
    [[maybe_unused]] const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks (noteAllocation, noteRelease);
}
#else
extern "C"
{
    void* malloc (size_t size)                    { note(); return __libc_malloc (size); }
    void* calloc (size_t n, size_t size)          { note(); return __libc_calloc (n, size); }
    void* realloc (void* p, size_t size)          { note(); return __libc_realloc (p, size); }
    void* memalign (size_t a, size_t size)        { note(); return __libc_memalign (a, size); }
    void* aligned_alloc (size_t a, size_t size)   { note(); return __libc_memalign (a, size); }
    // Frees are forwarded but never counted.
    void free (void* p)                           { __libc_free (p); }

    int posix_memalign (void** result, size_t a, size_t size)
    {
        note();
        *result = __libc_memalign (a, size);
        return *result != nullptr ? 0 : 12;
    }
}
#endif

namespace qarn::test
{

void AllocationWatch::watch (pthread_t thread)
{
    // The count is reset and the thread set before watching is turned on.
    allocations = 0;
    watched = thread;
    watching = true;
}

void AllocationWatch::stop()
{
    watching = false;
}

long AllocationWatch::count()
{
    return allocations.load();
}

} // namespace qarn::test
