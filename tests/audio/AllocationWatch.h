#pragma once

#include <pthread.h>

namespace qarn::test
{

/** Counts the heap allocations (malloc, calloc, realloc, aligned forms and so
    every operator new) made on one watched thread. The test binary that
    links AllocationWatch.cpp routes the C allocator through it (under the
    address sanitizer, which keeps its allocator, through its allocation hook). */
struct AllocationWatch
{
    static void watch (pthread_t thread);
    static void stop();
    static long count();
};

} // namespace qarn::test
