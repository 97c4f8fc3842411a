// Absolute deadlines for the toolkit's millisecond time-outs.
#pragma once

#include <time.h>

#include <cstdint>

namespace qorn::sync {

// now (seconds, microseconds) + ms, the nanoseconds carried into a second
// when they reach 1e9:
//   (S, 600000) + 1500 ms => (S + 2, 100000000)
//   (S, 0)      +  999 ms => (S, 999000000)
constexpr struct timespec deadline_after(std::int64_t sec, std::int64_t usec, std::uint32_t ms) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(sec + ms / 1000);
  t.tv_nsec = static_cast<long>(usec * 1000 + static_cast<std::int64_t>(ms % 1000) * 1'000'000);
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    t.tv_sec += 1;
  }
  return t;
}

// Deadline ms from now on the monotonic clock, which setting the wall clock
// does not move. Read at microsecond resolution like the wall clock was.
inline struct timespec monotonic_deadline(std::uint32_t ms) {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return deadline_after(now.tv_sec, now.tv_nsec / 1000, ms);
}

}  // namespace qorn::sync
