/*
 * Counts each thread's heap allocations while at least one AllocationGuard is alive, by replacing
 * malloc, calloc, realloc and the plain and aligned forms of operator new with versions that bump
 * a thread-local counter and then forward to glibc's own entry points. Without
 * TAMBLEWICK_COUNT_ALLOCATIONS nothing is replaced, so the counter stays at zero.
 */
#include "unit/support/alloc_counter.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
thread_local std::uint64_t t_allocations = 0;
// A nesting depth rather than a flag, so an inner guard ending does not stop the outer one from
// counting.
thread_local int t_armed = 0;

inline void note_allocation() noexcept {
  if (t_armed > 0) ++t_allocations;
}
}  // namespace

namespace tw::test {

AllocationGuard::AllocationGuard() noexcept : start_(t_allocations) { ++t_armed; }
AllocationGuard::~AllocationGuard() { --t_armed; }
// If a guard starts when the counter is 5 and three allocations follow, this returns 3;
// allocations made under a nested guard appear in the outer count too.
std::uint64_t AllocationGuard::count() const noexcept { return t_allocations - start_; }

#ifdef TAMBLEWICK_COUNT_ALLOCATIONS
bool allocation_counting_available() noexcept { return true; }
#else
bool allocation_counting_available() noexcept { return false; }
#endif

}  // namespace tw::test

#ifdef TAMBLEWICK_COUNT_ALLOCATIONS
// glibc's own entry points, so the replacements below can forward to them.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  note_allocation();
  return __libc_malloc(n);
}
void* calloc(std::size_t a, std::size_t b) {
  note_allocation();
  return __libc_calloc(a, b);
}
void* realloc(void* p, std::size_t n) {
  note_allocation();
  return __libc_realloc(p, n);
}
// Frees only forward; they are never counted.
void free(void* p) { __libc_free(p); }
}

void* operator new(std::size_t n) {
  note_allocation();
  // A request for zero bytes asks for one, so new still returns a usable non-null pointer; a null
  // from glibc becomes bad_alloc.
  if (void* p = __libc_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t al) {
  note_allocation();
  // memalign takes the alignment first and the size second.
  if (void* p = __libc_memalign(static_cast<std::size_t>(al), n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t al) { return operator new(n, al); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
#endif
