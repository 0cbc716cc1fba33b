#include "AllocationWatch.h"

#include <atomic>
#include <cstddef>

extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);
}

namespace
{
    std::atomic<bool> watching { false };
    std::atomic<pthread_t> watched {};
    std::atomic<long> allocations { 0 };

    inline void note()
    {
        if (watching.load (std::memory_order_relaxed) && pthread_equal (pthread_self(), watched.load (std::memory_order_relaxed)))
            allocations.fetch_add (1, std::memory_order_relaxed);
    }
}

extern "C"
{
    void* malloc (size_t size)                    { note(); return __libc_malloc (size); }
    void* calloc (size_t n, size_t size)          { note(); return __libc_calloc (n, size); }
    void* realloc (void* p, size_t size)          { note(); return __libc_realloc (p, size); }
    void* memalign (size_t a, size_t size)        { note(); return __libc_memalign (a, size); }
    void* aligned_alloc (size_t a, size_t size)   { note(); return __libc_memalign (a, size); }
    void free (void* p)                           { __libc_free (p); }

    int posix_memalign (void** result, size_t a, size_t size)
    {
        note();
        *result = __libc_memalign (a, size);
        return *result != nullptr ? 0 : 12;
    }
}

namespace qarn::test
{

void AllocationWatch::watch (pthread_t thread)
{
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
