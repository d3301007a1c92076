// Broadcast and background-send benchmarks (run under wine), against
// stand-in services on pipes of this machine:
//
//  1. one NOP to 20 hosts that each answer after 100 ms: the client's
//     broadcast (five at a time) against the same 20 sends made by five
//     threads of this program without the pool (goal: at most 1.5x); and
//     a family that only looks every 500 ms for ended workers, to show
//     what the look alone would cost;
//  2. 10,000 background sends to one host: handles and private bytes
//     before and after (goal: no growth), every command deleted once.
//
// Usage: sendthreads_bench SERVICE_EXE [background sends]   (default 10000)
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/client.h"
#include "comm/protocol.h"
#include "comm/sendthreads.h"
#include "foundation/winhandles.h"
#include "benchclock.h"
#include "benchservice.h"

namespace {

using namespace tarvixlib;
using namespace tarvixlib::commands;
using namespace tarvixlib::commands::comm;
using benchclock::Median;
using benchclock::Now;
using tarvixlib::comm::HOST;

std::string Tag() { return std::to_string(GetCurrentProcessId()); }

// Host "b07" is the pipe "TarvixBench-b07-<pid>" of this machine.
class CLocalHosts : public tarvixlib::comm::CHostPipePaths {
public:
  CMyStringA PathOf(const char* host, const char* pipeName) const override {
    return tarvixlib::comm::PipePath(".", PipeOf(host ? host : "").c_str());
  }
  static std::string PipeOf(std::string host) {
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "TarvixBench-" + host + "-" + Tag();
  }
};

HANDLE StartService(const char* exe, const std::string& pipe, const std::string& scenario) {
  std::string args = "--ignore-stdin --lifetime 900 --pipe " + pipe;
  if (!scenario.empty()) args += " --scenario \"" + scenario + "\"";
  return benchservice::StartService(exe, args);
}

// Counts the sends that ended, as the client tells its observers.
class CEnded : public CMyObserver<tarvixlib::comm::CClientUnreachableEvent> {
public:
  void OnEvent(CMyEventSource<tarvixlib::comm::CClientUnreachableEvent>&,
               const tarvixlib::comm::CClientUnreachableEvent&) override {
    ++count;
  }
  std::atomic<int> count{0};
};

std::unique_ptr<CTarvixNamedPipeComm> NewClient(const CLocalHosts& hosts) {
  return std::make_unique<CTarvixNamedPipeComm>(nullptr, kMailAddinType, kServiceTypeBits, 0,
                                                20000, false, &hosts);
}

// A family whose workers do not say when they end: it looks every 500 ms.
class CLookingFamily : public host::CMyWorkerFamily {
public:
  explicit CLookingFamily(host::SendContext& context) : CMyWorkerFamily(0), context_(context) {}
  ~CLookingFamily() override { Stop(); }

protected:
  CWorkThread* MakeWorker(const HOST& host, platform::OsHandle) override {
    return new host::CSendThread<host::SendContext2>(host, context_, nullptr);
  }

private:
  host::SendContext2 context_;
};

class CCountedNop : public CNopCommand {
public:
  CCountedNop(std::atomic<int>* made, std::atomic<int>* deleted) : deleted_(deleted) { ++*made; }
  ~CCountedNop() override { ++*deleted_; }

private:
  std::atomic<int>* deleted_;
};

SIZE_T PrivateBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PagefileUsage;
}

// The process's handle count, where the system tells it (wine says 0);
// else the value the next new handle gets, which climbs when handles leak
// (freed slots are given out again first).
DWORD Handles() {
  DWORD n = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n) return n;
  HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD value = static_cast<DWORD>(reinterpret_cast<uintptr_t>(probe));
  CloseHandle(probe);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sendthreads_bench SERVICE_EXE [background sends]\n");
    return 2;
  }
  const int background = argc > 2 ? std::atoi(argv[2]) : 10000;
  CLocalHosts hosts;
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  std::string scenario = std::string(dir) + "sendthreads-bench-" + Tag() + ".scenario";
  FILE* f = std::fopen(scenario.c_str(), "w");
  if (!f) return 1;
  std::fputs("fault NOP delay 100\n", f);
  std::fclose(f);

  std::vector<HANDLE> services;
  std::vector<HOST> targets;
  for (int i = 1; i <= 20; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "b%02d", i);
    targets.emplace_back(name);
    services.push_back(StartService(argv[1], CLocalHosts::PipeOf(name), scenario));
  }
  services.push_back(StartService(argv[1], CLocalHosts::PipeOf("quick"), ""));
  bool up = true;
  for (size_t i = 0; i < targets.size(); ++i)
    up = up && services[i] &&
         benchservice::WaitForPipe(services[i], CLocalHosts::PipeOf(targets[i].name.GetString()));
  up = up && services.back() && benchservice::WaitForPipe(services.back(), CLocalHosts::PipeOf("quick"));
  int result = up ? 0 : 1;
  if (!up) std::fprintf(stderr, "the services did not start\n");

  // 1. Twenty hosts, each answering after 100 ms; a fresh client (fresh
  //    connections) for every run, the three ways taking turns.
  std::vector<double> pool, own, looking;
  for (int round = 0; up && round < 5; ++round) {
    {
      auto client = NewClient(hosts);
      CEnded ended;
      client->AddObserver(&ended);
      CNopCommand nop;
      double t0 = Now();
      client->SendToHosts(nop, targets.data(), targets.size(), false, nullptr);
      while (ended.count < 20) Sleep(1);
      pool.push_back((Now() - t0) * 1e3);
      client->RemoveObserver(&ended);
    }
    {
      auto client = NewClient(hosts);
      double t0 = Now();
      std::vector<std::thread> threads;
      for (int t = 0; t < 5; ++t)
        threads.emplace_back([&, t] {
          for (size_t h = t; h < targets.size(); h += 5) {
            CNopCommand nop;
            client->SendNow(nop, targets[h], false, nullptr);
          }
        });
      for (auto& t : threads) t.join();
      own.push_back((Now() - t0) * 1e3);
    }
    {
      auto client = NewClient(hosts);
      CNopCommand nop;
      host::SendContext context(client->Dispatcher(), &nop, false, nullptr, false, nullptr);
      CLookingFamily family(context);
      for (const HOST& h : targets) family.AddHost(h);
      double t0 = Now();
      family.Start();
      family.WaitForEnd(INFINITE);
      looking.push_back((Now() - t0) * 1e3);
    }
  }
  if (up) {
    double p = Median(pool), o = Median(own), l = Median(looking);
    std::printf("20 hosts x 100 ms, 5 threads of our own   median %8.1f ms\n", o);
    std::printf("20 hosts x 100 ms, the client's broadcast  median %8.1f ms   %.2fx (goal: at most "
                "1.5x)\n",
                p, p / o);
    std::printf("20 hosts x 100 ms, a family that only looks every 500 ms  median %8.1f ms   "
                "%.2fx: the look alone costs %.1f ms\n",
                l, l / o, l - p);
  }

  // 2. Background sends to one host.
  if (up) {
    std::atomic<int> made{0}, deleted{0};
    auto client = NewClient(hosts);
    // Warm up: the kept connection, the watchdog's thread, the heap.
    for (int i = 0; i < 100; ++i)
      client->SendTo(*new CCountedNop(&made, &deleted), "quick", true, false, nullptr);
    while (deleted < 100) Sleep(1);
    Sleep(200);
    client->SendTo(*new CCountedNop(&made, &deleted), "quick", true, false, nullptr);
    while (deleted < 101) Sleep(1);
    Sleep(200);
    // Two batches: growth that comes once (the heap settling) shows in the
    // first only; a leak shows in both.
    for (int batch = 1; batch <= 2; ++batch) {
      int base = made.load();
      DWORD handlesBefore = Handles();
      SIZE_T bytesBefore = PrivateBytes();
      double t0 = Now();
      for (int i = 0; i < background; ++i)
        client->SendTo(*new CCountedNop(&made, &deleted), "quick", true, false, nullptr);
      while (deleted < base + background) Sleep(1);
      double t1 = Now();
      // The last thread that ended is deleted when the next one comes.
      Sleep(200);
      client->SendTo(*new CCountedNop(&made, &deleted), "quick", true, false, nullptr);
      while (deleted < base + background + 1) Sleep(1);
      Sleep(200);
      DWORD handlesAfter = Handles();
      SIZE_T bytesAfter = PrivateBytes();
      std::printf("%d background sends (batch %d): %.1f s; handles (or the next handle's value) "
                  "%lu -> %lu (%+ld), private bytes %.1f -> %.1f MiB (%+.1f KiB); commands made "
                  "%d, deleted %d (goal: no growth, each deleted once)\n",
                  background, batch, t1 - t0, handlesBefore, handlesAfter,
                  static_cast<long>(handlesAfter) - static_cast<long>(handlesBefore),
                  bytesBefore / 1048576.0, bytesAfter / 1048576.0,
                  (static_cast<double>(bytesAfter) - static_cast<double>(bytesBefore)) / 1024.0,
                  made.load(), deleted.load());
    }
    client.reset();
    // What as many threads of the system cost, started and ended one after
    // the other, doing nothing: the baseline for the bytes.
    SIZE_T bareBefore = PrivateBytes();
    for (int i = 0; i < background; ++i) std::thread([] {}).join();
    SIZE_T bareAfter = PrivateBytes();
    std::printf("%d bare threads: private bytes %+.1f KiB\n", background,
                (static_cast<double>(bareAfter) - static_cast<double>(bareBefore)) / 1024.0);
    if (made != deleted) result = 1;
  }
  for (HANDLE s : services)
    if (s) {
      TerminateProcess(s, 0);
      CloseHandle(s);
    }
  DeleteFileA(scenario.c_str());
  return result;
}
