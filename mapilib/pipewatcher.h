// The pipe watcher: the add-in's second connection to the service, on
// which the service sends its notifications. The thread opens a client
// connection to the service's pipe, asks with START_LISTENER to be taken
// as the add-in's listener, hands the connection to a listener session
// thread that serves what arrives, watches it, and starts over when it is
// lost. Every pause waits on the watcher's stop event, and so does every
// exchange the thread starts (START_LISTENER, the settings queries, its log
// lines): a stop request ends any of them at once. The listener's
// exchanges, a settings reload it was told to make included, end when the
// watcher interrupts it (its connection lost, or the watcher stopping):
// neither thread needs to be ended by force.
// Whenever a registered listener's connection ends, however it ends, the
// mail settings stop being valid until a new registration reloads them.
// A listener whose connection ends right after its registration counts as
// a failed attempt: such attempts in a row pause longer each time.
#pragma once

#include <atomic>
#include <cstdint>

#include "comm/handshake.h"
#include "foundation/mystring.h"
#include "foundation/threads.h"
#include "logging/mylog.h"

namespace mapilib {

class CAppDetails;

class CPipeWatcher : public tarvixlib::CWorkThread {
public:
  // Pauses after each outcome of an attempt, the liveness poll, and how
  // long the listener waits for the service's next command.
  struct Timing {
    uint32_t openFailedMs = 1000;
    uint32_t refusedMs = 60000;
    uint32_t startFailedMs = 2000;
    // How often the watcher looks whether the pipe still has its server
    // (the listener's own end is noticed at once).
    uint32_t livenessPollMs = 10000;
    uint32_t listenerIoLimitMs = 300000;
    // A listener whose connection ends within shortLivedMs of when it
    // began to serve (its thread's own life, the settings queries around
    // it left out) is a failed attempt. The first of them in a row pauses
    // shortLivedPauseMs, each next one shortLivedGrowth times as long as
    // the one before, up to refusedMs; a listener that lived longer starts
    // the row anew.
    uint32_t shortLivedMs = 1000;
    uint32_t shortLivedPauseMs = 1000;
    uint32_t shortLivedGrowth = 2;
  };
  static constexpr uint32_t kListenerAppType = tarvixlib::comm::kMailAddinWatcherType;
  static constexpr const char* kListenerName = "Mapi PipeListener";
  static constexpr uint32_t kListenerStopWaitMs = 30000;
  static constexpr uint32_t kOpenTimeLimitMs = 86400000;
  static constexpr size_t kClientBufferSize = 2048;

  // log: where the watcher's messages go (the command client's pipe log).
  CPipeWatcher(tarvixlib::CMyLog* log, CAppDetails& details, const char* host = ".",
               const char* pipeName = "TarvixPipe");
  ~CPipeWatcher() override;

  unsigned Run() override;

  // Before Start.
  void SetTiming(const Timing& timing) { timing_ = timing; }
  // Only a server inside the product's installation folder is registered
  // with (see CTarvixConnection::RequireInstalledServer).
  void RequireInstalledServer(bool required) { requireInstalledServer_ = required; }
  // Attempts made so far, and registrations that succeeded.
  uint32_t Attempts() const { return attempts_.load(); }
  uint32_t Registrations() const { return registrations_.load(); }

private:
  tarvixlib::CMyLog* log_;
  CAppDetails& details_;
  tarvixlib::CMyStringA host_;
  tarvixlib::CMyStringA pipeName_;
  Timing timing_;
  bool requireInstalledServer_ = false;
  std::atomic<uint32_t> attempts_{0};
  std::atomic<uint32_t> registrations_{0};
};

}  // namespace mapilib
