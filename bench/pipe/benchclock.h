// Timing helpers of the benchmarks that run under wine: a monotonic clock in
// seconds, the calling thread's CPU time and the median of a set of
// measurements.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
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

// The calling thread's CPU time, user and kernel, in seconds, as Windows
// counts it (in clock ticks of 10 to 16 ms, under wine too).
inline double ThreadTimes() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto seconds = [](const FILETIME& t) {
    return static_cast<double>(static_cast<unsigned long long>(t.dwHighDateTime) << 32 |
                               t.dwLowDateTime) *
           1e-7;
  };
  return seconds(kernel) + seconds(user);
}

// The CPU time of the thread that made the clock, in seconds, as finely as
// the system tells it. Under wine the thread times come in ticks and
// QueryThreadCycleTime is missing, but Linux keeps each thread's run time
// in nanoseconds in /proc/<pid>/task/<tid>/schedstat, which a program
// under wine reads through the drive that maps the root (Z:). The thread's
// file is the one, among the tasks of the processes that run this program,
// whose time grows by as much as the thread spins on the CPU; where none
// does (Windows), the thread times.
class CThreadClock {
public:
  CThreadClock() { Find(); }
  double Seconds() const {
    if (schedstat_.empty()) return ThreadTimes();
    return static_cast<double>(ReadNumber(schedstat_)) * 1e-9;
  }
  // Where the time comes from, for the report.
  const char* Source() const {
    return schedstat_.empty() ? "thread times (clock ticks)" : "Linux schedstat (ns)";
  }

private:
  static unsigned long long ReadNumber(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    char text[256] = {};
    DWORD got = 0;
    ReadFile(file, text, sizeof text - 1, &got, nullptr);
    CloseHandle(file);
    return std::strtoull(text, nullptr, 10);
  }
  static std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
      if (found.cFileName[0] >= '0' && found.cFileName[0] <= '9') names.push_back(found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
  }
  void Find() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string program = path;
    program = program.substr(program.find_last_of("\\/") + 1);
    std::vector<std::string> files;
    for (const std::string& pid : Entries("Z:\\proc")) {
      std::string folder = "Z:\\proc\\" + pid;
      HANDLE file = CreateFileA((folder + "\\cmdline").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
      if (file == INVALID_HANDLE_VALUE) continue;
      char line[4096];
      DWORD got = 0;
      ReadFile(file, line, sizeof line, &got, nullptr);
      CloseHandle(file);
      if (std::string(line, got).find(program) == std::string::npos) continue;
      for (const std::string& tid : Entries(folder + "\\task"))
        files.push_back(folder + "\\task\\" + tid + "\\schedstat");
    }
    if (files.empty()) return;
    // Ours: the one task that ran for a good part of a spin of this thread
    // (the machine may be busy) and next to nothing while it slept, so
    // that a busy thread of another copy of this program is not taken.
    const double spin = 0.2;
    std::vector<unsigned long long> start, spun, slept;
    for (const std::string& file : files) start.push_back(ReadNumber(file));
    for (double begin = Now(); Now() - begin < spin;) {
    }
    for (const std::string& file : files) spun.push_back(ReadNumber(file));
    Sleep(static_cast<DWORD>(spin * 1000));
    for (const std::string& file : files) slept.push_back(ReadNumber(file));
    size_t matches = 0, at = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      double running = static_cast<double>(spun[i] - start[i]) * 1e-9;
      double sleeping = static_cast<double>(slept[i] - spun[i]) * 1e-9;
      if (running >= 0.3 * spin && sleeping < 0.05 * spin) {
        ++matches;
        at = i;
      }
    }
    if (matches == 1) schedstat_ = files[at];
  }

  std::string schedstat_;
};

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace benchclock
