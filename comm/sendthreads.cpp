/*
 * Builds the contexts that carry a command to send threads, and the per-host worker families of a
 * broadcast. Copying a SendContext moves command ownership, while a SendContext2 owns a clone.
 * CHostConnector::Process turns a HostContext into a family whose MakeWorker gives each host a
 * CSendThread with its own SendContext2.
 */
#include "comm/sendthreads.h"

#include <new>

namespace tarvixlib {
namespace commands {
namespace comm {
namespace host {
namespace {

CConnectionFailureHandler* CloneOf(const CConnectionFailureHandler* handler) {
  return handler ? handler->Clone() : nullptr;
}

// A clone with the same id (a watch follows the id); null for a command
// that cannot be cloned.
CTarvixPipeCommand* CloneCommand(const CTarvixPipeCommand& command) {
  auto* copyable = dynamic_cast<const CCopyableTarvixPipeCommand*>(&command);
  return copyable ? copyable->Clone(false) : nullptr;
}

}  // namespace

SendContext::SendContext(const CCommandDispatcher& dispatcher, CTarvixPipeCommand* command,
                         bool ownsCommand, HANDLE cancel, bool force,
                         const CConnectionFailureHandler* handler)
    : ownsCommand_(ownsCommand && command),
      dispatcher_(dispatcher),
      command_(command),
      cancel_(cancel),
      force_(force),
      handler_(CloneOf(handler)) {}

SendContext::SendContext(SendContext& other)
    : ownsCommand_(other.ownsCommand_),
      dispatcher_(other.dispatcher_),
      command_(other.command_),
      cancel_(other.cancel_),
      force_(other.force_),
      handler_(CloneOf(other.handler_.get())) {
  // The source keeps its pointer but no longer deletes it, so only the copy frees the command.
  other.ownsCommand_ = false;
}

SendContext::SendContext(const SendContext& other, CTarvixPipeCommand* command)
    : ownsCommand_(command != nullptr),
      dispatcher_(other.dispatcher_),
      command_(command),
      cancel_(other.cancel_),
      force_(other.force_),
      handler_(CloneOf(other.handler_.get())) {}

SendContext::~SendContext() { DropCommand(); }

void SendContext::DropCommand() {
  // Clearing both fields means a second call, such as the destructor's after Run, deletes nothing.
  if (ownsCommand_) delete command_;
  ownsCommand_ = false;
  command_ = nullptr;
}

CConnectionFailureHandler& SendContext::Handler() const {
  return handler_ ? *handler_ : tarvixlib::comm::FailureHandler();
}

SendContext2::SendContext2(const SendContext& other)
    : SendContext(other, other.Command() ? CloneCommand(*other.Command()) : nullptr) {}

HostContext::HostContext(const HOST* list, size_t count, const SendContext& sendContext)
    : hosts(list, list + (list ? count : 0)), context(sendContext) {}

CHostCommWorkerFamily::CHostCommWorkerFamily(const SendContext& context)
    : CMyWorkerFamily(context.Command() ? context.Command()->GetId() : 0), context_(context) {}

CWorkThread* CHostCommWorkerFamily::MakeWorker(const HOST& host, platform::OsHandle ended) {
  // Each worker copies context_, which clones the command again, so workers never share one; the
  // result is null on allocation failure.
  return new (std::nothrow) CSendThread<SendContext2>(host, context_, ended);
}

void CHostConnector::Process(const int32_t&, HostContext& task) {
  auto* family = new (std::nothrow) CHostCommWorkerFamily(task.context);
  if (!family) return;
  for (const HOST& host : task.hosts) family->AddHost(host);
  size_t hosts = family->QueuedHosts();
  // Fewer hosts queued than listed means AddHost dropped hosts equal to earlier ones.
  if (hosts < task.hosts.size()) log_.LogWarn("TarvixComm: host list contains duplicate entries");
  CTarvixPipeCommand* command = task.context.Command();
  log_.LogInfo("Send command '%s' to %u Tarvix client(s)", command ? command->GetName() : "",
               static_cast<unsigned>(hosts));
  AddFamily(family);
}

}  // namespace host
}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
