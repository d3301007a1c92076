// Sends that run on threads of their own: one command in the background,
// or one command to a list of hosts, five at a time.
//
//   SendContext            what a send thread sends: a dispatcher copy, the
//                          command, force, a failure handler clone
//   SendContext2           the same with a clone of the command of its own
//   CSendThread<Context>   one send to one host; its stop event cancels it
//   HostContext            a broadcast: the hosts and a SendContext2
//   CHostCommWorkerFamily  a broadcast's family: a send thread per host,
//                          each with its own clone of the command
//   CHostConnector         the client's pool of broadcasts
//
// Command ownership: a SendContext owns its command when told so, and a
// copy of it takes the ownership over (the source keeps the pointer but
// not the command). A SendContext2 always owns a clone of its own (same
// id), so every worker of a broadcast has one; a command that cannot be
// cloned leaves the context without a command, and its threads send
// nothing.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "comm/client.h"
#include "comm/workerpool.h"
#include "logging/mylog.h"

namespace tarvixlib {
namespace commands {
namespace comm {
namespace host {

class SendContext {
public:
  // The dispatcher is copied (with its own event); the handler is cloned
  // (none: the process-wide one when sending). cancel may be null.
  SendContext(const CCommandDispatcher& dispatcher, CTarvixPipeCommand* command, bool ownsCommand,
              HANDLE cancel, bool force, const CConnectionFailureHandler* handler);
  // Takes the command's ownership over from `other`.
  SendContext(SendContext& other);
  SendContext& operator=(const SendContext&) = delete;
  virtual ~SendContext();

  CTarvixPipeCommand* Command() const { return command_; }
  bool OwnsCommand() const { return ownsCommand_; }
  CCommandDispatcher& Dispatcher() { return dispatcher_; }
  HANDLE Cancel() const { return cancel_; }
  bool Force() const { return force_; }
  // The clone, or the process-wide handler.
  CConnectionFailureHandler& Handler() const;
  // Done with the command: deleted when owned, forgotten either way.
  void DropCommand();

protected:
  // For SendContext2: everything of `other` but the command.
  SendContext(const SendContext& other, CTarvixPipeCommand* command);

private:
  bool ownsCommand_;
  CCommandDispatcher dispatcher_;
  CTarvixPipeCommand* command_;
  HANDLE cancel_;
  bool force_;
  std::unique_ptr<CConnectionFailureHandler> handler_;
};

class SendContext2 : public SendContext {
public:
  // A clone of the other's command (same id); the other keeps its own.
  explicit SendContext2(const SendContext& other);
  SendContext2(const SendContext2& other) : SendContext2(static_cast<const SendContext&>(other)) {}
  SendContext2& operator=(const SendContext2&) = delete;
};

// The longest a stopped send thread is waited for: its stop event cancels
// the send, so it ends long before.
constexpr uint32_t kSendThreadStopMs = 10000;

template <typename Context>
class CSendThread : public CWorkThread {
public:
  // The context is copied (SendContext: the command's ownership moves into
  // the thread; SendContext2: the thread gets a clone of its own).
  // `ended` (when not null) is set as the thread ends.
  CSendThread(const HOST& host, Context& context, HANDLE ended = nullptr)
      : CWorkThread(kSendThreadStopMs), host_(host), context_(context), ended_(ended) {}
  ~CSendThread() override { Stop(); }

  // Sends the command with the thread's stop event as its cancel event,
  // logging off (results go to the tracker and the dispatcher's events),
  // then deletes the command it owns: nobody reads it afterwards.
  unsigned Run() override {
    if (CTarvixPipeCommand* command = context_.Command())
      context_.Dispatcher().Send(*command, host_, StopEvent(), context_.Force(),
                                 &context_.Handler(), nullptr);
    context_.DropCommand();
    if (ended_) SetEvent(ended_);
    return 0;
  }
  Context& GetContext() { return context_; }

private:
  HOST host_;
  Context context_;
  HANDLE ended_;
};

struct HostContext {
  HostContext(const HOST* hosts, size_t count, const SendContext& context);
  std::vector<HOST> hosts;
  SendContext2 context;
};

class CHostCommWorkerFamily : public CMyWorkerFamily {
public:
  explicit CHostCommWorkerFamily(const SendContext& context);
  ~CHostCommWorkerFamily() override { Stop(); }

protected:
  CWorkThread* MakeWorker(const HOST& host, platform::OsHandle ended) override;

private:
  SendContext2 context_;
};

// The pool of broadcasts, keyed by command id.
class CConnector : public CMyWorkerPool<int32_t, HostContext> {};

class CHostConnector : public CConnector {
public:
  explicit CHostConnector(CMyLog& log) : log_(log) {}
  ~CHostConnector() override { StopPool(); }

protected:
  // Makes the broadcast's family (a host equal to one already in it is
  // dropped, with a warning), logs the send and starts the family.
  void Process(const int32_t& commandId, HostContext& task) override;

private:
  CMyLog& log_;
};

}  // namespace host
}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
