/*
 * Gives nghttp2 an allocator over malloc that charges each block to the ConnectionAccount passed
 * as user data, by usable rather than requested size.
 */
#include "rpc/http2/nghttp2_glue.h"

#include <malloc.h>

#include <cstdlib>

namespace kelm::rpc::http2 {
namespace {

ConnectionAccount& AccountOf(void* u) { return *static_cast<ConnectionAccount*>(u); }
void* CountedMalloc(std::size_t size, void* u) {
  void* p = std::malloc(size);
  if (p != nullptr) AccountOf(u).Charge(malloc_usable_size(p));
  return p;
}
void CountedFree(void* p, void* u) {
  if (p == nullptr) return;
  // Must come before the free, while the block can still be measured.
  AccountOf(u).Release(malloc_usable_size(p));
  std::free(p);
}
void* CountedCalloc(std::size_t n, std::size_t size, void* u) {
  void* p = std::calloc(n, size);
  if (p != nullptr) AccountOf(u).Charge(malloc_usable_size(p));
  return p;
}
void* CountedRealloc(void* p, std::size_t size, void* u) {
  // Handled here because what std::realloc does with size zero depends on the implementation.
  if (size == 0) {
    CountedFree(p, u);
    return nullptr;
  }
  const std::size_t before = p == nullptr ? 0 : malloc_usable_size(p);
  void* q = std::realloc(p, size);
  // On failure the old block stays allocated, and so stays charged.
  if (q != nullptr) AccountOf(u).Resize(before, malloc_usable_size(q));
  return q;
}

}  // namespace

nghttp2_mem CountedMemory(ConnectionAccount* account) {
  return nghttp2_mem{account, CountedMalloc, CountedFree, CountedCalloc, CountedRealloc};
}

}  // namespace kelm::rpc::http2
