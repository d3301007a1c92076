// The command client: every command leaves through one of these, keeping one
// open connection per host and reusing it for the next command.
//
//   CTarvixPipeComm          the ten ways of sending
//   CTarvixPipeCommContext   the client's own log pool
//   CTarvixPipeCommT         + the kept connections and the dispatcher
//   CTarvixNamedPipeComm     + the service's pipe name
//   CSimpleTarvixComm        + one configured host and the pipe log
//
// A send is synchronous on the caller's thread: the caller builds the
// command, sends it and reads its code and response parameters when the
// call returns; the client never keeps the command. Each read and write is
// bounded by the connection's time limit (the larger of the command's
// timeout and the client's default), and the exchange as a whole by that
// limit plus time for its DATA bytes at a floor rate (CExchangeClock); an
// exchange that runs out ends with code 2, and its connection is dropped.
// Abort ends the sends in progress early; so does the cancel event of the
// sending thread's CMyCancelScope (a worker's stop request).
//
// Senders to one host take turns on its kept connection. A sender that
// waits for its turn waits at most as long as the exchange in progress may
// take: when that one fails (or runs out of time) the connection is dropped
// and every waiter stops waiting at once and connects afresh.
//
// Unloading (the destructor) refuses new sends, aborts the ones in
// progress and waits until they have let go of their connections; only
// then does it say goodbye on each kept connection and close it, once.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "comm/connections.h"
#include "comm/host.h"
#include "comm/protocol.h"
#include "comm/serviceholdoff.h"
#include "comm/session.h"
#include "commands/command.h"
#include "comm/server.h"
#include "foundation/ptrlist.h"
#include "foundation/taskqueue.h"
#include "foundation/winhandles.h"
#include "logging/mylog.h"
#include "logging/pipelog.h"

namespace tarvixlib {
namespace commands {
namespace comm {

using host::SendResult;
using tarvixlib::comm::CConnectionFailureHandler;
using tarvixlib::comm::CTarvixSession;
using tarvixlib::comm::HOST;
using tarvixlib::comm::kMailAddinType;
using tarvixlib::comm::kServiceTypeBits;

// The I/O time limit of the add-in's commands.
constexpr uint32_t kAddinTimeLimitMs = 60000;
// How long the goodbye on a kept connection may wait for its answer when
// the client goes: an unload runs on Outlook's thread, inside the loader,
// and a service that is slow to answer must not hold it there.
constexpr uint32_t kGoodbyeTimeLimitMs = 1000;

class CTarvixPipeComm {
public:
  virtual ~CTarvixPipeComm() = default;

  // ---- operations, in slot order ----
  // Watched and multi-host sending runs on the worker pool; both report
  // whether the command was queued.
  virtual bool SendWatched(CTarvixPipeCommand& command, const char* watch, const HOST* hosts,
                           size_t count, bool force, CConnectionFailureHandler* handler) = 0;
  virtual bool SendWatched(CTarvixPipeCommand& command, const char* watch,
                           const CMyPtrList& hostNames, bool force,
                           CConnectionFailureHandler* handler) = 0;
  virtual bool SendToHosts(CTarvixPipeCommand& command, const HOST* hosts, size_t count,
                           bool force, CConnectionFailureHandler* handler) = 0;
  virtual bool SendToHosts(CTarvixPipeCommand& command, const CMyPtrList& hostNames, bool force,
                           CConnectionFailureHandler* handler) = 0;
  // The dispatcher's send result.
  virtual SendResult SendNow(CTarvixPipeCommand& command, const HOST& host, bool force,
                             CConnectionFailureHandler* handler) = 0;
  virtual SendResult SendTo(CTarvixPipeCommand& command, const HOST& host, bool async, bool force,
                            CConnectionFailureHandler* handler) = 0;
  // An empty or missing name does nothing (SendResult::kFailed).
  virtual SendResult SendNow(CTarvixPipeCommand& command, const char* host, bool force,
                             CConnectionFailureHandler* handler) = 0;
  virtual SendResult SendTo(CTarvixPipeCommand& command, const char* host, bool async, bool force,
                            CConnectionFailureHandler* handler) = 0;
  virtual SendResult SendLocal(CTarvixPipeCommand& command, bool force,
                               CConnectionFailureHandler* handler) = 0;
  virtual SendResult SendTo(CTarvixPipeCommand& command, bool async, bool force,
                            CConnectionFailureHandler* handler) = 0;
};

// The first base of every client: its log pool, whose only target is the
// log given at construction, mapped so that nothing arrives below dbg, and
// the watchdog that owns its background send threads. An owned log is
// deleted with the pool. Being the first base, it goes last: whatever still
// writes to the client's logs while the rest of the client is torn down
// finds the log alive.
class CTarvixPipeCommContext {
public:
  static constexpr uint32_t kWatchdogStopMs = 10000;

  explicit CTarvixPipeCommContext(CMyLog* log, bool owned = false);
  virtual ~CTarvixPipeCommContext();
  CMyLogPool& LogPool() { return pool_; }
  CMyThreadWatchdog& Watchdog() { return watchdog_; }

private:
  CMyLogPool pool_;
  CMyThreadWatchdog watchdog_{kWatchdogStopMs};
};

namespace host {

class CHostConnector;

// Performs one send: on the host's kept connection when there is one,
// otherwise (or when the kept one has gone stale) on a fresh connection.
class CCommandDispatcher {
public:
  CCommandDispatcher(CConnectionManager& manager, uint32_t ownAppType, uint32_t requiredBits,
                     uint32_t flags, uint32_t defaultTimeLimitMs);
  // A copy has every field but the sends in flight.
  CCommandDispatcher(const CCommandDispatcher& other);
  CCommandDispatcher& operator=(const CCommandDispatcher&) = delete;

  // ---- operations, in slot order ----
  virtual ~CCommandDispatcher();  // shuts down
  // Opens the session to the host: the named pipe or the TCP port.
  virtual bool Connect(CTarvixSession& session, const HOST& host,
                       const tarvixlib::comm::ConnectParams& params);
  // Ends the sends in progress: sets the event of each send in flight, and
  // nothing else (the callers' own events are left alone: an abort never
  // stops a worker or the watcher whose query it ended). A sender waiting
  // for its turn on a kept connection stops waiting too. A send that
  // starts after it is not cancelled by it.
  virtual void Abort();

  // The send; cancel may be null (or INVALID_HANDLE_VALUE) for none: then
  // the calling thread's CMyCancelScope event, if any, ends it. Each send
  // waits on an event of its own, which that manual-reset event of the
  // caller's sets too (it is only waited on, never set or reset here).
  // After Shutdown nothing is sent: kFailed, the command keeps its code.
  SendResult Send(CTarvixPipeCommand& command, const HOST& host, HANDLE cancel, bool force,
                  CConnectionFailureHandler* handler, CMyLog* log);
  // For unloading: refuses new sends, aborts the sends in progress and
  // waits until every one of them has returned (each ends at once when
  // aborted, at the latest when its exchange runs out).
  void Shutdown();

  // Runs the command on an open session when the peer has the required
  // type bits: kOk when its code is not 2 afterwards, kFailed otherwise (or
  // when the session has no connection), kWrongPeer when the peer is of the
  // wrong type.
  SendResult RunOnSession(CTarvixPipeCommand& command, CTarvixSession& session);

  const char* PipeName() const { return pipeName_.GetString(); }
  // Where a host's pipe is found (the system's way unless a test maps it).
  void SetPipePaths(const tarvixlib::comm::CHostPipePaths& paths) { pipePaths_ = &paths; }
  void SetPipeName(const char* name) { pipeName_.Assign(name); }
  uint16_t Port() const { return port_; }
  void SetPort(uint16_t port) { port_ = port; }
  uint32_t DefaultTimeLimit() const { return defaultTimeLimit_; }
  void SetDefaultTimeLimit(uint32_t ms) { defaultTimeLimit_ = ms; }
  // The floor transfer rate of an exchange (see CExchangeClock).
  uint32_t ExchangeFloorRate() const { return floorRate_; }
  void SetExchangeFloorRate(uint32_t bytesPerSecond) { floorRate_ = bytesPerSecond; }
  // Whether the service lately left an exchange unanswered (see
  // CServiceHoldOff); every send of this dispatcher keeps it up to date.
  CServiceHoldOff& HoldOff() { return *holdOff_; }
  // From now on the sends keep the other's hold-off up to date instead of
  // an own one: one service, one hold-off, whichever connection ran out.
  // The other outlives this dispatcher.
  void ShareHoldOffOf(CCommandDispatcher& other) { holdOff_ = other.holdOff_; }
  // Whether every connection opened from now on must lead to a server
  // inside the product's installation folder (see
  // CTarvixConnection::RequireInstalledServer); one that does not is
  // treated as a peer of the wrong type.
  void RequireInstalledServer(bool required) { requireInstalledServer_ = required; }
  bool RequiresInstalledServer() const { return requireInstalledServer_; }
  // Takes the other's way of reaching the service and its limits: the pipe
  // name and paths, the port, the default time limit, the floor rate and
  // whether the server must be the installed one.
  void FollowSettingsOf(const CCommandDispatcher& other);

private:
  // Sessions are reused from send to send (their events and buffers are
  // made once); a few idle ones are kept.
  static constexpr size_t kIdleSessions = 4;
  CTarvixSession* TakeSession();
  void GiveBack(CTarvixSession* session);
  // One send's own cancel event (see Abort).
  struct CSendCancel;
  // Counts a send in and gives it its own event, which the caller's cancel
  // event (when valid) sets as well; null once shut down.
  CSendCancel* Enter(HANDLE callerCancel);
  void Leave(CSendCancel* cancel);

  SendResult ConnectAndSend(CTarvixPipeCommand& command, const HOST& host, CTarvixSession& session,
                            bool force, CConnectionFailureHandler& handler, CMyLog* log,
                            const std::atomic<bool>* cancelled, CMyTimeBudget* budget);
  // Runs the command on a kept connection whose lock the caller holds: the
  // session takes the handle for the exchange. On success the handle goes
  // back and the connection stays kept, otherwise it is dropped. cancelled
  // is raised before the session's cancel event is set.
  SendResult RunOnKept(CTarvixPipeCommand& command, const char* host, CStoredConnection* kept,
                       CTarvixSession& session, uint32_t limit,
                       const std::atomic<bool>* cancelled);
  // How long a send waits for its turn on the kept connection.
  static uint32_t TurnLimit(const CMyTimeBudget* budget);
  // Closes a kept connection that failed and drops it from the store.
  void Drop(const char* host, CStoredConnection* kept, CTarvixSession& session);

  CMyStringA pipeName_;
  const tarvixlib::comm::CHostPipePaths* pipePaths_ = &tarvixlib::comm::SystemPipePaths();
  uint16_t port_ = 0;
  CConnectionManager& manager_;
  uint32_t ownAppType_;
  uint32_t requiredBits_;
  uint32_t flags_;
  uint32_t defaultTimeLimit_;
  uint32_t floorRate_ = tarvixlib::comm::CExchangeClock::kDefaultFloorBytesPerSecond;
  std::atomic<bool> requireInstalledServer_{false};
  // Sends in progress, under stateLock_; allReturned_ is signalled while
  // there is none. Events of sends that ended are kept for the next ones.
  CMyThreadSave stateLock_;
  uint32_t inFlight_ = 0;
  std::vector<CSendCancel*> sendCancels_;
  std::vector<CSendCancel*> spareCancels_;
  bool shutDown_ = false;
  CUniqueHandle allReturned_;
  CServiceHoldOff ownHoldOff_;
  CServiceHoldOff* holdOff_ = &ownHoldOff_;
  CMyThreadSave idleLock_;
  CTarvixSession* idle_[kIdleSessions] = {};
  size_t idleCount_ = 0;
};

}  // namespace host

// The client over one transport, with its kept connections, the pool of
// its broadcasts and the tracker of watched commands. It observes clients
// that connect to a server session (CClientConnectEvent): a watched command
// that did not reach that host is sent to it again.
//
// Sending in the background (SendTo with async) takes the command over:
// the caller allocates it with new and must not touch it afterwards; the
// send thread deletes it (also when the send cannot start). Broadcasts
// (SendToHosts, SendWatched) send clones: only commands that can be cloned
// (CCopyableTarvixPipeCommand) go out that way, and the caller keeps its
// own.
class CTarvixPipeCommT : public CTarvixPipeCommContext,
                         public CTarvixPipeComm,
                         public host::CConnectionManager,
                         public CMyObserver<CClientConnectEvent> {
public:
  // pipePaths: how a host's pipe is found; null for the system's way.
  CTarvixPipeCommT(int transport, CMyLog* contextLog, uint32_t ownAppType, uint32_t requiredBits,
                   uint32_t flags, uint32_t defaultTimeLimitMs, bool ownsContextLog = false,
                   const tarvixlib::comm::CHostPipePaths* pipePaths = nullptr);
  // Stops the background send threads, shuts the dispatcher down (no new
  // sends; those in progress aborted and waited for), stops the broadcasts,
  // then says goodbye on every kept connection and closes it.
  ~CTarvixPipeCommT() override;

  bool SendWatched(CTarvixPipeCommand& command, const char* watch, const HOST* hosts,
                   size_t count, bool force, CConnectionFailureHandler* handler) override;
  bool SendWatched(CTarvixPipeCommand& command, const char* watch, const CMyPtrList& hostNames,
                   bool force, CConnectionFailureHandler* handler) override;
  bool SendToHosts(CTarvixPipeCommand& command, const HOST* hosts, size_t count, bool force,
                   CConnectionFailureHandler* handler) override;
  bool SendToHosts(CTarvixPipeCommand& command, const CMyPtrList& hostNames, bool force,
                   CConnectionFailureHandler* handler) override;
  SendResult SendNow(CTarvixPipeCommand& command, const HOST& host, bool force,
                     CConnectionFailureHandler* handler) override;
  SendResult SendTo(CTarvixPipeCommand& command, const HOST& host, bool async, bool force,
                    CConnectionFailureHandler* handler) override;
  SendResult SendNow(CTarvixPipeCommand& command, const char* host, bool force,
                     CConnectionFailureHandler* handler) override;
  SendResult SendTo(CTarvixPipeCommand& command, const char* host, bool async, bool force,
                    CConnectionFailureHandler* handler) override;
  SendResult SendLocal(CTarvixPipeCommand& command, bool force,
                       CConnectionFailureHandler* handler) override;
  SendResult SendTo(CTarvixPipeCommand& command, bool async, bool force,
                    CConnectionFailureHandler* handler) override;

  host::CCommandDispatcher& Dispatcher() { return dispatcher_; }
  // Closes every kept connection politely (as at unload), each once it is
  // free: a sender that holds one is waited for.
  void CloseAllConnections();
  // The same for the connections of another store of the client's.
  void CloseAllConnections(CConnectionStore& store);

  // The manager's log: forwards to the client's log pool.
  CMyLog& ManagerLog() { return managerLog_; }
  // Broadcasts that still run (finished ones go when the next one comes).
  size_t RunningBroadcasts();

  // A client connected to one of the caller's server sessions: what did
  // not reach that host is sent to it again.
  void OnEvent(CMyEventSource<CClientConnectEvent>& source,
               const CClientConnectEvent& event) override;

  // Sends the command of each incomplete watch again (with a command id
  // filter, 0 for any): to its one host when a host name is given, else
  // to all its hosts not reached.
  class CTaskReactivator : public CCommandTracker::CWatchProcessor {
  public:
    CTaskReactivator(CTarvixPipeCommT& client, int32_t commandId, const char* host);
    bool Process(CCommandWatch& watch) override;

  private:
    CTarvixPipeCommT& client_;
    int32_t commandId_;
    HOST host_;
  };

private:
  CMyThreadSave lock_;
  CMyThreadSaveLogT<CMyLog> managerLog_;
  host::CCommandDispatcher dispatcher_;
  std::unique_ptr<host::CHostConnector> connector_;
};

// The client of the service's named pipe.
class CTarvixNamedPipeComm : public CTarvixPipeCommT {
public:
  CTarvixNamedPipeComm(CMyLog* contextLog, uint32_t ownAppType, uint32_t requiredBits,
                       uint32_t flags, uint32_t defaultTimeLimitMs, bool ownsContextLog = false,
                       const tarvixlib::comm::CHostPipePaths* pipePaths = nullptr);
  // Stops the background send threads first.
  ~CTarvixNamedPipeComm() override;
};

// The add-in's client: one configured host, its own diagnostics discarded
// (or, given a context log, written there; the client owns it), and a pipe
// log whose entries go to the local service as LOG commands, sent by the
// log's own thread (dropped while the service is held off).
//
// The log's thread sends on a kept connection of its own, through a
// dispatcher of its own that follows the client's settings: a service slow
// to take log lines never holds the connection the scans wait for. A LOG
// that runs out of time holds the service off for every sender, as any
// exchange does.
class CSimpleTarvixComm : public CTarvixNamedPipeComm {
public:
  explicit CSimpleTarvixComm(const char* host = tarvixlib::comm::kLocalHost,
                             uint32_t ownAppType = kMailAddinType,
                             uint32_t requiredBits = kServiceTypeBits, uint32_t flags = 0,
                             uint32_t defaultTimeLimitMs = kAddinTimeLimitMs,
                             CMyLog* contextLog = nullptr);
  // Shuts the dispatcher down first, so that a LOG command in progress ends
  // before the pipe log lets go of this client.
  ~CSimpleTarvixComm() override;

  // To the configured host.
  SendResult SendLocal(CTarvixPipeCommand& command, bool force,
                       CConnectionFailureHandler* handler) override;
  SendResult SendTo(CTarvixPipeCommand& command, bool async, bool force,
                    CConnectionFailureHandler* handler) override;
  using CTarvixPipeCommT::SendTo;

  const char* Host() const { return host_.GetString(); }
  CMyPipeLog& PipeLog() { return pipeLog_; }
  // The pipe log's own sends (its Abort ends the LOG exchange in progress).
  host::CCommandDispatcher& LogDispatcher() { return logDispatcher_; }
  // Closes the kept connections, the pipe log's too, politely.
  void CloseAllConnections();

private:
  static int32_t SendLogCommand(void* client, CTarvixPipeCommand& command);
  // Log lines are not sent while the service is held off.
  static bool ServiceTakesLogLines(void* client);

  CMyStringA host_;
  host::CConnectionManager logConnections_;
  host::CCommandDispatcher logDispatcher_;
  CMyPipeLog pipeLog_;
};

}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
