#include "mapilib/pipewatcher.h"

#include <windows.h>

#include "comm/server.h"
#include "foundation/winhandles.h"
#include "comm/session.h"
#include "commands/notifycommands.h"
#include "mapilib/appdetails.h"
#include "mapilib/listener.h"

namespace mapilib {

using tarvixlib::CMyDummyLog;
using tarvixlib::kLogDebug;
using tarvixlib::kLogInfo;
using tarvixlib::kLogWarn;
using tarvixlib::commands::CStartListenerCommand;
using tarvixlib::commands::CTarvixPipeCommandSession;
using tarvixlib::commands::kReturnSuccess;
using tarvixlib::comm::ConnectParams;
using tarvixlib::comm::CTarvixSession;

namespace {

// The connection exists while its pipe still reports instances and the
// server has not disconnected our end (other instances of the pipe may
// live on): a listener busy with a command notices neither itself.
bool IsAlive(tarvixlib::platform::FileHandle handle) {
  DWORD instances = 0;
  return handle && handle != INVALID_HANDLE_VALUE &&
         GetNamedPipeHandleStateW(handle, nullptr, &instances, nullptr, nullptr, nullptr, 0) &&
         instances != 0 && PeekNamedPipe(handle, nullptr, 0, nullptr, nullptr, nullptr);
}

// The pause `growth` times `pause`, at most `cap`.
uint32_t ShortLivedPause(uint32_t pause, uint32_t growth, uint32_t cap) {
  uint64_t next = static_cast<uint64_t>(pause) * growth;
  return next < cap ? static_cast<uint32_t>(next) : cap;
}

}  // namespace

CPipeWatcher::CPipeWatcher(tarvixlib::CMyLog* log, CAppDetails& details, const char* host,
                           const char* pipeName)
    : CWorkThread(tarvixlib::platform::kInfinite), log_(log), details_(details), host_(host),
      pipeName_(pipeName) {}

CPipeWatcher::~CPipeWatcher() { Stop(); }

unsigned CPipeWatcher::Run() {
  auto write = [this](uint32_t level, const char* format, uint32_t attempt) {
    if (log_) log_->Log(level, format, attempt);
  };
  // Every send this thread makes, its log lines and the settings queries
  // included, ends when a stop is requested.
  tarvixlib::CMyCancelScope stopEndsSends(StopEvent());
  if (log_) log_->Log(kLogDebug, "Trying to start PipeWatcher...");

  CMyDummyLog nullLog;
  CListenerCommandSet commands(&details_);
  CTarvixPipeCommandSession listener(&nullLog, kListenerAppType, kListenerName, &commands, false,
                                     true, kListenerStopWaitMs, &nullLog);
  listener.TarvixPipe::SetIoTimeLimit(timing_.listenerIoLimitMs);
  CTarvixSession client(false);
  client.SetConnectTimeLimit(kOpenTimeLimitMs);
  client.SetBufferSizes(kClientBufferSize, kClientBufferSize);
  // The stop event ends the START_LISTENER exchange too, not only the pauses.
  client.SetCancelEvent(StopEvent());
  client.RequireInstalledServer(requireInstalledServer_);
  ConnectParams identity;
  identity.appType = kListenerAppType;
  identity.processId = GetCurrentProcessId();
  identity.flags = 0;
  // The pause after the next listener that ends right after registering.
  uint32_t shortLivedPause = ShortLivedPause(timing_.shortLivedPauseMs, 1, timing_.refusedMs);

  while (!StopRequested()) {
    uint32_t attempt = ++attempts_;
    if (!client.OpenPipe(host_, pipeName_, identity)) {
      write(kLogWarn, "%u. Attempt: PipeWatcher could not open session pipe!", attempt);
      WaitForStop(timing_.openFailedMs);
      continue;
    }
    // Only the service is told where to reach us; a server that is not
    // (of another type, or not running from the product's folder) gets no
    // request and is treated as one that refused the registration.
    if ((client.PeerAppType() & tarvixlib::comm::kServiceTypeBits) !=
        tarvixlib::comm::kServiceTypeBits) {
      write(kLogWarn, "%u. Attempt: PipeWatcher: the pipe's server is not the service!", attempt);
      client.Close(false);
      WaitForStop(timing_.refusedMs);
      continue;
    }
    write(kLogDebug, "%u. Attempt: PipeWatcher session pipe opened.", attempt);
    CStartListenerCommand start;
    start.Send(client.Reader(), client.Writer(), &client);
    if (start.GetReturnCode() != kReturnSuccess) {
      write(kLogWarn, "%u. Attempt: PipeWatcher could not register observer / listener!", attempt);
      if (StopRequested()) {
        client.Close(false);  // the exchange was ended by the stop request
        break;
      }
      client.Close(true);
      WaitForStop(timing_.refusedMs);
      continue;
    }
    details_.ReloadSettings();
    listener.TakeOver(client);
    // The listener waits on its own event, which the watcher's Interrupt
    // sets; its commands' sends end with it (a reload held by the service).
    listener.UseOwnEvent();
    // The watcher looks at the pipe through its own handle: the listener
    // closes (and the system may reuse) the session's handle when it ends.
    tarvixlib::CUniqueHandle watched;
    DuplicateHandle(GetCurrentProcess(), listener.Handle(), GetCurrentProcess(), watched.Out(), 0,
                    FALSE, DUPLICATE_SAME_ACCESS);
    if (!listener.Start()) {
      write(kLogWarn, "%u. Attempt: PipeWatcher start error!", attempt);
      listener.Close(false);
      details_.Invalidate();  // registered, but nobody serves the connection
      WaitForStop(timing_.startFailedMs);
      continue;
    }
    // The listener's life is counted from here, registered and served, to
    // when its thread ended: the settings queries around it may take as
    // long as the service likes and must not make a listener lost at once
    // look like one that lived.
    uint64_t servingSince = tarvixlib::platform::TickCountMs();
    ++registrations_;
    write(kLogInfo, "%u. Attempt: PipeWatcher successfully started.", attempt);
    details_.ReloadSettings();
    // Until the listener ends (its connection closed, broke or fell silent,
    // or a command ended it), the pipe loses its server, or a stop is
    // requested. The listener's end and the stop request are seen at once.
    while (!listener.WaitForEnd(timing_.livenessPollMs, StopEvent()) && !StopRequested() &&
           IsAlive(watched.Get())) {
    }
    // The listener thread owns the connection while it runs: wake it, let
    // it end and close the connection itself, then make sure it is closed.
    // Lost now unless its thread noticed earlier (during the reload).
    uint64_t lostAt = tarvixlib::platform::TickCountMs();
    listener.Interrupt();
    listener.Stop();
    listener.Close(false);
    details_.Invalidate();
    if (StopRequested()) break;
    uint64_t endedAt = listener.EndedAtMs();
    if (endedAt != 0 && endedAt < lostAt) lostAt = endedAt;
    if (lostAt < servingSince + timing_.shortLivedMs) {
      // Taken, then lost at once: a service that cannot keep the listener
      // is not asked again at full speed.
      write(kLogWarn, "%u. Attempt: PipeWatcher listener ended right after its registration!",
            attempt);
      WaitForStop(shortLivedPause);
      shortLivedPause =
          ShortLivedPause(shortLivedPause, timing_.shortLivedGrowth, timing_.refusedMs);
    } else {
      shortLivedPause = ShortLivedPause(timing_.shortLivedPauseMs, 1, timing_.refusedMs);
    }
  }
  listener.RequestStop();
  return 0;
}

}  // namespace mapilib
