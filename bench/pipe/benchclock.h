// Timing helpers of the benchmarks that run under wine: a monotonic clock in
// seconds and the median of a set of measurements.
#pragma once

#include <windows.h>

#include <algorithm>
#include <vector>

namespace benchclock {

inline double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace benchclock
