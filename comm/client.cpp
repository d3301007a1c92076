#include "comm/client.h"

#include "comm/sendthreads.h"
#include "foundation/asciitext.h"

#include <algorithm>
#include <cstring>

#include <ctime>
#include <new>
#include <vector>

namespace tarvixlib {
namespace commands {
namespace comm {

namespace {

bool Valid(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }

// HOST records from a list of host names (their text); null names are left
// out.
std::vector<HOST> HostsFromNames(const CMyPtrList& names) {
  std::vector<HOST> hosts;
  for (CMyPtrListNode* n = names.Head(); n; n = n->next)
    if (n->data) hosts.emplace_back(static_cast<const char*>(n->data));
  return hosts;
}

// How many kept connections are closed per round at unload.
constexpr size_t kCloseBatch = 16;

}  // namespace

CTarvixPipeCommContext::CTarvixPipeCommContext(CMyLog* log, bool owned) {
  pool_.AddTarget(log, owned, &CMyCapLogMapper::DebugCap());
}

CTarvixPipeCommContext::~CTarvixPipeCommContext() = default;

namespace host {

CCommandDispatcher::CCommandDispatcher(CConnectionManager& manager, uint32_t ownAppType,
                                       uint32_t requiredBits, uint32_t flags,
                                       uint32_t defaultTimeLimitMs)
    : manager_(manager),
      ownAppType_(ownAppType),
      requiredBits_(requiredBits),
      flags_(flags),
      defaultTimeLimit_(defaultTimeLimitMs),
      allReturned_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

CCommandDispatcher::CCommandDispatcher(const CCommandDispatcher& other)
    : pipeName_(other.pipeName_),
      pipePaths_(other.pipePaths_),
      port_(other.port_),
      manager_(other.manager_),
      ownAppType_(other.ownAppType_),
      requiredBits_(other.requiredBits_),
      flags_(other.flags_),
      defaultTimeLimit_(other.defaultTimeLimit_),
      floorRate_(other.floorRate_),
      requireInstalledServer_(other.requireInstalledServer_.load()),
      allReturned_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

// A send's own cancel event. `raised` is set before the event is, so that
// transfers that complete at once need no kernel call to rule out a cancel.
struct CCommandDispatcher::CSendCancel {
  CUniqueHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> raised{false};
  HANDLE relay = nullptr;  // the wait that passes the caller's event on

  void Raise() {
    raised = true;
    SetEvent(event.Get());
  }
  static VOID CALLBACK Relay(PVOID context, BOOLEAN) { static_cast<CSendCancel*>(context)->Raise(); }
};

CCommandDispatcher::~CCommandDispatcher() {
  Shutdown();
  for (size_t i = 0; i < idleCount_; ++i) delete idle_[i];
  for (CSendCancel* spare : spareCancels_) delete spare;
}

CCommandDispatcher::CSendCancel* CCommandDispatcher::Enter(HANDLE callerCancel) {
  CSendCancel* cancel = nullptr;
  {
    CMySynchronizedBlock<CMyThreadSave> hold(stateLock_);
    if (shutDown_) return nullptr;
    if (!spareCancels_.empty()) {
      cancel = spareCancels_.back();
      spareCancels_.pop_back();
    }
  }
  if (!cancel) cancel = new (std::nothrow) CSendCancel;
  if (!cancel || !cancel->event) {
    delete cancel;
    return nullptr;
  }
  // Nobody else knows this event: resetting it undoes no one's cancel.
  ResetEvent(cancel->event.Get());
  cancel->raised = false;
  cancel->relay = nullptr;
  // The caller's event ends this send too; it is only waited on.
  if (Valid(callerCancel) &&
      !RegisterWaitForSingleObject(&cancel->relay, callerCancel, &CSendCancel::Relay, cancel,
                                   INFINITE, WT_EXECUTEONLYONCE | WT_EXECUTEINWAITTHREAD)) {
    cancel->relay = nullptr;
    if (WaitForSingleObject(callerCancel, 0) == WAIT_OBJECT_0) cancel->Raise();
  }
  bool entered = false;
  {
    CMySynchronizedBlock<CMyThreadSave> hold(stateLock_);
    if (!shutDown_) {
      try {
        sendCancels_.push_back(cancel);
        entered = true;
      } catch (...) {
      }
    }
    if (entered && inFlight_++ == 0) ResetEvent(allReturned_.Get());
  }
  if (!entered) {
    if (cancel->relay) UnregisterWaitEx(cancel->relay, INVALID_HANDLE_VALUE);
    delete cancel;
    return nullptr;
  }
  return cancel;
}

void CCommandDispatcher::Leave(CSendCancel* cancel) {
  // Waits for a relay callback in progress: the event is reused.
  if (cancel->relay) UnregisterWaitEx(cancel->relay, INVALID_HANDLE_VALUE);
  cancel->relay = nullptr;
  bool kept = false;
  CMySynchronizedBlock<CMyThreadSave> hold(stateLock_);
  auto at = std::find(sendCancels_.begin(), sendCancels_.end(), cancel);
  if (at != sendCancels_.end()) sendCancels_.erase(at);
  if (spareCancels_.size() < kIdleSessions) {
    try {
      spareCancels_.push_back(cancel);
      kept = true;
    } catch (...) {
    }
  }
  if (!kept) delete cancel;
  if (--inFlight_ == 0) SetEvent(allReturned_.Get());
}

void CCommandDispatcher::Shutdown() {
  {
    CMySynchronizedBlock<CMyThreadSave> hold(stateLock_);
    shutDown_ = true;
  }
  Abort();
  if (allReturned_) WaitForSingleObject(allReturned_.Get(), INFINITE);
}

CTarvixSession* CCommandDispatcher::TakeSession() {
  CTarvixSession* session = nullptr;
  {
    CMySynchronizedBlock<CMyThreadSave> hold(idleLock_);
    if (idleCount_ > 0) session = idle_[--idleCount_];
  }
  if (!session) {
    session = new (std::nothrow)
        CTarvixSession(/*polite=*/true, manager_.Transport() != CConnectionManager::kNamedPipe);
  } else {
    session->ClearVariables();
    session->SetPolite(true);
  }
  if (session) session->Exchange().SetFloorRate(floorRate_);
  return session;
}

void CCommandDispatcher::GiveBack(CTarvixSession* session) {
  if (!session) return;
  if (session->IsOpen()) session->Close(false);  // never happens on the paths above
  {
    CMySynchronizedBlock<CMyThreadSave> hold(idleLock_);
    if (idleCount_ < kIdleSessions) {
      idle_[idleCount_++] = session;
      return;
    }
  }
  delete session;
}

bool CCommandDispatcher::Connect(CTarvixSession& session, const HOST& host,
                                 const tarvixlib::comm::ConnectParams& params) {
  session.RequireInstalledServer(requireInstalledServer_);
  session.SetPipePaths(pipePaths_);
  if (manager_.Transport() == CConnectionManager::kNamedPipe)
    return session.OpenPipe(host.name.GetString(), pipeName_.GetString(), params);
  return session.OpenSocket(host.name.GetString(), port_, params);
}

void CCommandDispatcher::Abort() {
  CMySynchronizedBlock<CMyThreadSave> hold(stateLock_);
  // Every send is marked before any event is set: a sender freed by the
  // end of another's exchange sees its own mark before it could connect
  // afresh.
  for (CSendCancel* cancel : sendCancels_) cancel->raised = true;
  for (CSendCancel* cancel : sendCancels_) cancel->Raise();
}

SendResult CCommandDispatcher::RunOnSession(CTarvixPipeCommand& command, CTarvixSession& session) {
  if ((session.PeerAppType() & requiredBits_) != requiredBits_) return SendResult::kWrongPeer;
  if (!session.IsOpen()) return SendResult::kFailed;
  session.BeginExchange();
  command.Send(session.ReadStream(), session.WriteStream(), &session);
  session.EndExchange();
  return command.GetReturnCode() == kReturnFailed ? SendResult::kFailed : SendResult::kOk;
}

void CCommandDispatcher::Drop(const char* host, CStoredConnection* kept,
                              CTarvixSession& session) {
  // No goodbye: the connection failed or leads to the wrong peer, and a
  // goodbye on a hung connection would wait out another time limit. The
  // session holds the handle, so this is its one close.
  session.Close(false);
  kept->Forget();
  manager_.RemoveConnection(host, kept);
  manager_.ReturnConnection(kept);
}

SendResult CCommandDispatcher::RunOnKept(CTarvixPipeCommand& command, const char* host,
                                         CStoredConnection* kept, CTarvixSession& session,
                                         uint32_t limit, const std::atomic<bool>* cancelled) {
  session.AttachEstablished(kept->TakeHandle(), *kept, session.CancelEvent(), limit, cancelled);
  SendResult result = RunOnSession(command, session);
  if (result == SendResult::kOk) {
    kept->GiveBack(session.Detach());  // it stays kept
    kept->Release();
    manager_.ReturnConnection(kept);
  } else {
    // Failed, or a peer of the wrong type: of no use to the next sender.
    Drop(host, kept, session);
  }
  return result;
}

void CCommandDispatcher::FollowSettingsOf(const CCommandDispatcher& other) {
  if (&other == this) return;
  pipeName_ = other.pipeName_;
  pipePaths_ = other.pipePaths_;
  port_ = other.port_;
  defaultTimeLimit_ = other.defaultTimeLimit_;
  floorRate_ = other.floorRate_;
  requireInstalledServer_ = other.requireInstalledServer_.load();
}

uint32_t CCommandDispatcher::TurnLimit(const CMyTimeBudget* budget) {
  // Without a budget the wait lasts as long as the holder's exchange may
  // (which is bounded); with one, no longer than it has left.
  return budget ? budget->LeftMs() : platform::kInfinite;
}

SendResult CCommandDispatcher::Send(CTarvixPipeCommand& command, const HOST& host, HANDLE cancel,
                                    bool force, CConnectionFailureHandler* handler, CMyLog* log) {
  const char* name = host.name.GetString();
  // Without an event of the caller's, the send ends with the waits of its
  // thread (a worker's stop request) as well as with Abort.
  if (!Valid(cancel)) cancel = CMyCancelScope::Current();
  // A send whose budget is spent does not start: the service took too long
  // for this piece of work, and is held off as after an exchange that ran out.
  CMyTimeBudget* budget = command.TimeBudget();
  if (budget && budget->Spent()) {
    holdOff_->NoteTimeout(GetTickCount());
    return SendResult::kFailed;
  }
  CSendCancel* own = Enter(cancel);
  if (!own) return SendResult::kFailed;  // unloading: nothing leaves any more

  CTarvixSession* pooled = TakeSession();
  if (!pooled) {
    Leave(own);
    return SendResult::kFailed;
  }
  CTarvixSession& session = *pooled;
  uint32_t limit = command.GetTimeout() > defaultTimeLimit_ ? command.GetTimeout()
                                                             : defaultTimeLimit_;
  session.SetTimeBudget(budget);
  session.SetConnectTimeLimit(budget && budget->LeftMs() < limit ? budget->LeftMs() : limit);
  session.SetCancelEvent(own->event.Get());
  CConnectionFailureHandler& failures = handler ? *handler : tarvixlib::comm::FailureHandler();

  time_t when = time(nullptr);
  SendResult result = SendResult::kFailed;
  bool fresh = true;
  bool turnTimedOut = false;
  if (CStoredConnection* kept = manager_.FindConnection(name, /*acquire=*/true,
                                                        session.CancelEvent(), TurnLimit(budget),
                                                        &turnTimedOut)) {
    when = time(nullptr);
    result = RunOnKept(command, name, kept, session, limit, &own->raised);
    // A stale connection (the service restarted) is worth one more try on a
    // fresh one; an exchange that ran out of time or was aborted is not
    // (the bound holds for the whole send), nor one the service answered,
    // however badly: it has had the request, and would get it twice.
    fresh = result == SendResult::kFailed && !session.Exchange().TimedOut() &&
            !session.Cancelled() && !session.Exchange().Received();
  } else if (turnTimedOut) {
    // The budget ran out while another sender had the connection: nothing
    // more of this work waits on the service.
    budget->Spend();
    fresh = false;
  }
  // An aborted send connects no more.
  if (fresh && own->raised.load()) fresh = false;
  if (fresh) {
    when = time(nullptr);
    result = ConnectAndSend(command, host, session, force, failures, log, &own->raised, budget);
  }
  // Only a scan answered in time shows the service scans again: it answers
  // queries and log lines while its scans hang.
  if (result == SendResult::kOk && command.IsScanRequest())
    holdOff_->NoteAnswered();
  else if (result == SendResult::kFailed &&
           (session.Exchange().TimedOut() || (budget && budget->Spent()))) {
    holdOff_->NoteTimeout(GetTickCount());
    // The exchange ran out of what the budget had left, or of its own
    // limit: either way nothing more of that work waits on the service.
    if (budget) budget->Spend();
  }
  session.SetTimeBudget(nullptr);
  GiveBack(pooled);

  if (log) {
    switch (result) {
      case SendResult::kNoConnection:
      case SendResult::kHostAnswered:
        log->LogInfo("Unable to connect to '%s' in order to send command '%s'", name,
                     command.GetName());
        break;
      case SendResult::kFailed:
        log->LogInfo("Command '%s' couldn't be sent", command.GetName());
        break;
      case SendResult::kWrongPeer:
        log->LogInfo("Command '%s' not sent due to wrong remote application type",
                     command.GetName());
        break;
      default:
        break;
    }
  }
  manager_.ReportAttempt(name, when, result);
  manager_.Tracker().RecordResult(host, command);
  Leave(own);
  return result;
}

SendResult CCommandDispatcher::ConnectAndSend(CTarvixPipeCommand& command, const HOST& host,
                                              CTarvixSession& session, bool force,
                                              CConnectionFailureHandler& handler, CMyLog* log,
                                              const std::atomic<bool>* cancelled,
                                              CMyTimeBudget* budget) {
  const char* name = host.name.GetString();
  tarvixlib::comm::ConnectParams params;
  params.appType = ownAppType_;
  params.processId = GetCurrentProcessId();
  params.flags = flags_;
  bool connected = Connect(session, host, params);
  DWORD error = connected ? 0 : GetLastError();
  if (!connected && force && (error == ERROR_LOGON_FAILURE || error == ERROR_ACCESS_DENIED)) {
    tarvixlib::comm::INetworkLogon* network = tarvixlib::comm::SystemNetworkLogon();
    if (network && tarvixlib::comm::ForcedLogons().ForceConnection(host, *network)) {
      if (log) log->LogInfo("Established forced connection to '%s'", name);
      connected = Connect(session, host, params);
    } else if (log) {
      log->LogWarn("Unable to force a connection to '%s'", name);
    }
  }
  if (!connected || !session.IsOpen()) {
    bool answered = session.HostAnswered();
    session.Close(false);
    if (handler.IsReachable(host)) return SendResult::kHostReachable;
    return answered ? SendResult::kHostAnswered : SendResult::kNoConnection;
  }

  // Keep the connection; when another sender kept one for this host
  // meanwhile, that one is used and ours is closed, politely.
  CMyTransferableLock lock(false);
  tarvixlib::comm::CTarvixConnectionContext peer = session;
  tarvixlib::comm::CUniqueConnection handle = session.Detach();
  if (!manager_.StoreConnection(name, peer, handle, lock)) {
    session.AttachEstablished(std::move(handle), peer, session.CancelEvent(), 0);
    session.Close();
  }

  bool turnTimedOut = false;
  CStoredConnection* kept = manager_.FindConnection(name, /*acquire=*/true, session.CancelEvent(),
                                                    TurnLimit(budget), &turnTimedOut);
  if (!kept) {
    // Another sender took it first and held it past the budget.
    if (turnTimedOut) budget->Spend();
    return SendResult::kFailed;  // removed meanwhile, or no time left
  }
  return RunOnKept(command, name, kept, session, session.ConnectTimeLimit(), cancelled);
}

}  // namespace host

CTarvixPipeCommT::CTarvixPipeCommT(int transport, CMyLog* contextLog, uint32_t ownAppType,
                                   uint32_t requiredBits, uint32_t flags,
                                   uint32_t defaultTimeLimitMs, bool ownsContextLog,
                                   const tarvixlib::comm::CHostPipePaths* pipePaths)
    : CTarvixPipeCommContext(contextLog, ownsContextLog),
      host::CConnectionManager(transport),
      managerLog_(&LogPool()),
      dispatcher_(*this, ownAppType, requiredBits, flags, defaultTimeLimitMs),
      connector_(new (std::nothrow) host::CHostConnector(managerLog_)) {
  if (pipePaths) dispatcher_.SetPipePaths(*pipePaths);
  CMyLogPool::ProcessPool().AddTarget(&managerLog_, false, &CMyCapLogMapper::WarnCap());
}

CTarvixPipeCommT::~CTarvixPipeCommT() {
  // Background sends first (each thread's stop event cancels its send),
  // then the client's own, then the broadcasts: nothing uses a kept
  // connection any more when they are closed.
  Watchdog().StopAll();
  dispatcher_.Shutdown();
  if (connector_) connector_->StopPool();
  CloseAllConnections();
  CMyLogPool::ProcessPool().RemoveTarget(&managerLog_);
}

size_t CTarvixPipeCommT::RunningBroadcasts() {
  return connector_ ? connector_->RunningFamilies() : 0;
}

void CTarvixPipeCommT::CloseAllConnections() { CloseAllConnections(*this); }

void CTarvixPipeCommT::CloseAllConnections(CConnectionStore& store) {
  CStoredConnection* taken[kCloseBatch];
  size_t n;
  while ((n = store.TakeAll(taken, kCloseBatch)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      CStoredConnection* kept = taken[i];
      // A sender that still holds it finishes its exchange first; one whose
      // exchange failed has closed the handle and the lock, and the wait
      // fails.
      if (kept->Acquire() && kept->HasHandle()) {
        CTarvixSession goodbye(/*polite=*/true, Transport() != kNamedPipe);
        goodbye.AttachEstablished(kept->TakeHandle(), *kept, nullptr,
                                  std::min(kGoodbyeTimeLimitMs, dispatcher_.DefaultTimeLimit()));
        goodbye.Close();  // CLOSE_CONNECTION, then the handle's one close
      }
      kept->Forget();
      store.ReturnConnection(kept);
    }
  }
}

bool CTarvixPipeCommT::SendWatched(CTarvixPipeCommand& command, const char* watch,
                                   const HOST* hosts, size_t count, bool force,
                                   CConnectionFailureHandler* handler) {
  Tracker().AddWatch(watch, 0, "", command, hosts, count);
  return SendToHosts(command, hosts, count, force, handler);
}

bool CTarvixPipeCommT::SendWatched(CTarvixPipeCommand& command, const char* watch,
                                   const CMyPtrList& hostNames, bool force,
                                   CConnectionFailureHandler* handler) {
  std::vector<HOST> hosts = HostsFromNames(hostNames);
  return SendWatched(command, watch, hosts.data(), hosts.size(), force, handler);
}

bool CTarvixPipeCommT::SendToHosts(CTarvixPipeCommand& command, const HOST* hosts, size_t count,
                                   bool force, CConnectionFailureHandler* handler) {
  if (!connector_ || !hosts || count == 0) return false;
  // The caller keeps its command; the broadcast's context takes a clone of
  // it (none for a command that cannot be cloned).
  host::SendContext caller(dispatcher_, &command, /*ownsCommand=*/false, nullptr, force, handler);
  auto* task = new (std::nothrow) host::HostContext(hosts, count, caller);
  if (!task || !task->context.Command()) {
    delete task;
    return false;
  }
  return connector_->Push(command.GetId(), task);
}

bool CTarvixPipeCommT::SendToHosts(CTarvixPipeCommand& command, const CMyPtrList& hostNames,
                                   bool force, CConnectionFailureHandler* handler) {
  std::vector<HOST> hosts = HostsFromNames(hostNames);
  return SendToHosts(command, hosts.data(), hosts.size(), force, handler);
}

SendResult CTarvixPipeCommT::SendNow(CTarvixPipeCommand& command, const HOST& host, bool force,
                                     CConnectionFailureHandler* handler) {
  return dispatcher_.Send(command, host, nullptr, force, handler, &managerLog_);
}

SendResult CTarvixPipeCommT::SendTo(CTarvixPipeCommand& command, const HOST& host, bool async,
                                    bool force, CConnectionFailureHandler* handler) {
  if (!async) return SendNow(command, host, force, handler);
  // The thread takes the command over and deletes it when it ends.
  host::SendContext context(dispatcher_, &command, /*ownsCommand=*/true, nullptr, force, handler);
  auto* thread = new (std::nothrow) host::CSendThread<host::SendContext>(host, context);
  if (!thread) return host::SendResult::kFailed;  // the context deletes the command
  return Watchdog().AddThread(thread) ? host::SendResult::kOk : host::SendResult::kFailed;
}

SendResult CTarvixPipeCommT::SendNow(CTarvixPipeCommand& command, const char* host, bool force,
                                     CConnectionFailureHandler* handler) {
  if (!host || !*host) return host::SendResult::kFailed;
  return SendNow(command, HOST(host), force, handler);
}

SendResult CTarvixPipeCommT::SendTo(CTarvixPipeCommand& command, const char* host, bool async,
                                    bool force, CConnectionFailureHandler* handler) {
  return SendTo(command, HOST(host ? host : ""), async, force, handler);
}

SendResult CTarvixPipeCommT::SendLocal(CTarvixPipeCommand& command, bool force,
                                       CConnectionFailureHandler* handler) {
  return SendTo(command, HOST(tarvixlib::comm::kLocalHost), false, force, handler);
}

SendResult CTarvixPipeCommT::SendTo(CTarvixPipeCommand& command, bool async, bool force,
                                    CConnectionFailureHandler* handler) {
  return SendTo(command, HOST(tarvixlib::comm::kLocalHost), async, force, handler);
}

CTarvixNamedPipeComm::CTarvixNamedPipeComm(CMyLog* contextLog, uint32_t ownAppType,
                                           uint32_t requiredBits, uint32_t flags,
                                           uint32_t defaultTimeLimitMs, bool ownsContextLog,
                                           const tarvixlib::comm::CHostPipePaths* pipePaths)
    : CTarvixPipeCommT(host::CConnectionManager::kNamedPipe, contextLog, ownAppType, requiredBits,
                       flags, defaultTimeLimitMs, ownsContextLog, pipePaths) {
  Dispatcher().SetPipeName(tarvixlib::comm::kServicePipeName);
}

CTarvixNamedPipeComm::~CTarvixNamedPipeComm() { Watchdog().StopAll(); }

void CTarvixPipeCommT::OnEvent(CMyEventSource<CClientConnectEvent>&,
                               const CClientConnectEvent& event) {
  if (!event.peerName || !*event.peerName) return;
  CTaskReactivator reactivator(*this, 0, event.peerName);
  Tracker().ForEachIncomplete(reactivator, nullptr);
}

CTarvixPipeCommT::CTaskReactivator::CTaskReactivator(CTarvixPipeCommT& client, int32_t commandId,
                                                     const char* host)
    : client_(client), commandId_(commandId), host_(host ? host : "") {}

bool CTarvixPipeCommT::CTaskReactivator::Process(CCommandWatch& watch) {
  CCopyableTarvixPipeCommand* again = watch.Command();
  if (!again || (commandId_ != 0 && watch.CommandId() != commandId_)) return true;
  if (!host_.name.IsEmpty()) {
    if (!client_.Tracker().ReactivateHost(watch.CommandId(), host_.name.GetString())) return true;
    // The host as the watch has it: its logon too.
    HOST target = host_;
    for (const HOST& h : watch.Hosts())
      if (AsciiEqualsNoCase(h.name.GetString(), host_.name.GetString())) target = h;
    client_.SendNow(*again, target, /*force=*/true, &tarvixlib::comm::FailureHandler());
  } else if (client_.Tracker().ReactivateAll(watch.CommandId())) {
    client_.SendToHosts(*again, watch.Hosts().data(), watch.Hosts().size(), /*force=*/true,
                        &tarvixlib::comm::FailureHandler());
  }
  return true;
}

CSimpleTarvixComm::CSimpleTarvixComm(const char* host, uint32_t ownAppType, uint32_t requiredBits,
                                     uint32_t flags, uint32_t defaultTimeLimitMs,
                                     CMyLog* contextLog)
    : CTarvixNamedPipeComm(contextLog ? contextLog : new (std::nothrow) CMyDummyLog(), ownAppType,
                           requiredBits, flags, defaultTimeLimitMs,
                           /*ownsContextLog=*/true),
      host_(host && *host ? host : tarvixlib::comm::kLocalHost),
      logConnections_(host::CConnectionManager::kNamedPipe),
      logDispatcher_(logConnections_, ownAppType, requiredBits, flags, defaultTimeLimitMs),
      pipeLog_(this, &SendLogCommand, &ServiceTakesLogLines) {
  // A LOG that runs out of time holds the service off for the scans too.
  logDispatcher_.ShareHoldOffOf(Dispatcher());
}

CSimpleTarvixComm::~CSimpleTarvixComm() {
  Dispatcher().Shutdown();
  logDispatcher_.Shutdown();
  pipeLog_.SetSendFunction(nullptr, nullptr);  // nothing leaves once unloading began
  CTarvixPipeCommT::CloseAllConnections(logConnections_);
}

void CSimpleTarvixComm::CloseAllConnections() {
  CTarvixPipeCommT::CloseAllConnections();
  CTarvixPipeCommT::CloseAllConnections(logConnections_);
}

int32_t CSimpleTarvixComm::SendLogCommand(void* client, CTarvixPipeCommand& command) {
  auto* self = static_cast<CSimpleTarvixComm*>(client);
  host::CCommandDispatcher& log = self->logDispatcher_;
  log.FollowSettingsOf(self->Dispatcher());
  log.Send(command, HOST(tarvixlib::comm::kLocalHost), nullptr, false,
           &tarvixlib::comm::FailureHandler(), &self->ManagerLog());
  return command.GetReturnCode();
}

bool CSimpleTarvixComm::ServiceTakesLogLines(void* client) {
  return !static_cast<CSimpleTarvixComm*>(client)->Dispatcher().HoldOff().Active(GetTickCount());
}

SendResult CSimpleTarvixComm::SendLocal(CTarvixPipeCommand& command, bool force,
                                        CConnectionFailureHandler* handler) {
  return SendNow(command, host_.GetString(), force, handler);
}

SendResult CSimpleTarvixComm::SendTo(CTarvixPipeCommand& command, bool async, bool force,
                                     CConnectionFailureHandler* handler) {
  return CTarvixPipeCommT::SendTo(command, host_.GetString(), async, force, handler);
}

}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
