/*
 * Divides durations by one process-wide speed-up factor, kept in an atomic so that a thread may
 * read it while another sets it; a deadline is the scaled length added to the steady clock's
 * present time.
 */
#include "runtime/time_source.h"

#include <atomic>

namespace kavro {
namespace {
std::atomic<double> g_speedup{1.0};
}

void set_time_speedup(double speedup) { g_speedup.store(speedup < 1.0 ? 1.0 : speedup); }

double time_speedup() { return g_speedup.load(std::memory_order_relaxed); }

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) {
  const double s = time_speedup();
  if (s == 1.0 || d.count() <= 0) return d;
  const auto r = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) / s));
  // A positive length never becomes zero: 3 ns at a speed-up of 10 truncates to 0 and is returned
  // as 1.
  return r.count() > 0 ? r : std::chrono::nanoseconds(1);
}

std::uint32_t scaled_ms(std::uint32_t ms) {
  const double s = time_speedup();
  if (s == 1.0 || ms == 0) return ms;
  const auto r = static_cast<std::uint32_t>(static_cast<double>(ms) / s);
  return r > 0 ? r : 1;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + scaled(d);
}

}  // namespace kavro
