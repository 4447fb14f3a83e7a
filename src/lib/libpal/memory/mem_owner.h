// Scoped owners of blocks from the layer's allocator: a block taken with os_malloc (and its
// relatives) or os_malloc_align is released by the matching call on every path out of a scope,
// so early returns need no cleanup tail.
//   os_ptr<char> buf(static_cast<char *>(os_malloc(n)));
//   if (!buf) return -1;
//   ... return use(buf.get());          // freed here
//   keep = buf.release();               // or handed on
#pragma once

#include <memory>

#include "libpal/env/os_mem.h"

// Deleter for std::unique_ptr over os_malloc_align'd memory.
struct os_free_align_deleter {
    void operator()(void *p) const noexcept { os_free_align(p); }
};

template <typename T> using os_ptr = std::unique_ptr<T, os_free_deleter>;
template <typename T> using os_align_ptr = std::unique_ptr<T, os_free_align_deleter>;
