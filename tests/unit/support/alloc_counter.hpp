#pragma once
// Counts heap allocations made by the current thread while a guard is alive,
// through a replacement of the global allocator in the test binary.

#include <cstdint>

namespace tw::test {

// True when this build replaces the allocator (not under sanitizers).
bool allocation_counting_available() noexcept;

class AllocationGuard {
 public:
  AllocationGuard() noexcept;
  ~AllocationGuard();
  AllocationGuard(const AllocationGuard&) = delete;
  AllocationGuard& operator=(const AllocationGuard&) = delete;
  // Allocations (operator new and malloc family) on this thread so far.
  std::uint64_t count() const noexcept;

 private:
  std::uint64_t start_;
};

}  // namespace tw::test
