// The library's one source of durations. Every timer, deadline, wait and sleep
// takes its length through scaled(), so a test can run the protocol's tick and
// time-out lengths many times faster than real time. In production the speed-up
// is 1 and every duration is used as written.
#pragma once

#include <chrono>
#include <cstdint>

namespace kavro {

// Sets how many times faster than real time the library's durations run (1 is
// real time). Only tests call it; values below 1 are taken as 1.
void set_time_speedup(double speedup);
double time_speedup();

// The real duration that stands for `d` of protocol time.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d);

// The real length in milliseconds of `ms` protocol milliseconds, at least 1 when
// `ms` is not 0 so that a short wait never turns into a poll.
std::uint32_t scaled_ms(std::uint32_t ms);

// A steady-clock deadline `d` of protocol time from now.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d);

}  // namespace kavro
