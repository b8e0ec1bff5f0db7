#pragma once
// Flush-to-zero and denormals-are-zero for a stretch of real-time work.
//
// A signal that rings out (a reverb tail, a filter or follower decaying
// towards silence) sinks into subnormal numbers and, through rounding, can
// stay there for good; on x86 each operation on them costs many times the
// normal price, so quiet passages would cost more than loud ones. The render
// step holds a guard for its whole run, which makes its cost independent of
// the signal level. Offline processing keeps exact IEEE arithmetic and does
// not use it. The switch is the thread's SSE control register on x86-64;
// elsewhere the guard does nothing.

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define TW_HAVE_MXCSR 1
#else
#define TW_HAVE_MXCSR 0
#endif

namespace tw {

// Sets flush-to-zero and denormals-are-zero for the calling thread while it
// lives and restores the thread's previous mode when it goes.
class FlushDenormals {
 public:
  // Whether the guard has any effect on this processor.
  static constexpr bool kEffective = TW_HAVE_MXCSR != 0;

#if TW_HAVE_MXCSR
  FlushDenormals() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~FlushDenormals() { _mm_setcsr(saved_); }
#else
  FlushDenormals() noexcept = default;
#endif
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

#if TW_HAVE_MXCSR
 private:
  static constexpr unsigned kFlushToZero = 0x8000;      // results that would be subnormal become 0
  static constexpr unsigned kDenormalsAreZero = 0x0040; // subnormal operands count as 0
  unsigned saved_;
#endif
};

}  // namespace tw

#undef TW_HAVE_MXCSR
