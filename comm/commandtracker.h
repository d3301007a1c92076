// Following a command sent to several hosts until every host has taken it.
//
//   CCommandResultEvent  what observers are told: each host's result code
//   CCommandWatch        + how many results are expected and in, and a clone
//                          of the command for sending it again
//   CCommandTracker      the watches: active (results still coming),
//                          incomplete (all in, some host not reached) and
//                          complete
//
// The dispatcher hands every send's result to the tracker (RecordResult).
// When a watch has all its results its observers are told, and the watch
// moves on: complete when every host took the command, else incomplete.
// An incomplete watch is made active again for a host that comes back
// (ReactivateHost) or for all its hosts (ReactivateAll); the caller then
// sends the command's clone again.
//
// Results are command codes: 3 until a host's send ended (not delivered),
// 2 for a failed exchange, anything else a code the host answered with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "comm/host.h"
#include "commands/command.h"
#include "commands/events.h"
#include "foundation/mystring.h"
#include "foundation/threads.h"

namespace tarvixlib {
namespace commands {
namespace comm {

using tarvixlib::comm::HOST;

constexpr int32_t kResultFailed = 2;        // the exchange failed
constexpr int32_t kResultNotDelivered = 3;  // no send to the host has ended yet
constexpr int32_t kResultUnknownHost = 666; // asked for a host the event does not know

class CCommandResultEvent {
public:
  // The number and texts describe the watch, as its caller gave them.
  CCommandResultEvent(uint32_t number, const char* name, const char* text);
  virtual ~CCommandResultEvent() = default;

  // The result at a position of the host list; false beyond it.
  virtual bool SetResultAt(size_t position, int32_t code);
  // The result of a host (names compared ignoring case); a new non-empty
  // name is appended. False for an empty name.
  virtual bool SetResult(const char* host, int32_t code);
  // The host's result; kResultUnknownHost, and false, for an empty name or
  // one not in the list.
  virtual bool GetResult(const char* host, int32_t* code) const;

  size_t HostCount() const { return hosts_.size(); }
  const char* HostAt(size_t i) const { return hosts_[i].GetString(); }
  int32_t ResultAt(size_t i) const { return results_[i]; }
  uint32_t Number() const { return number_; }
  const char* Name() const { return name_.GetString(); }
  const char* Text() const { return text_.GetString(); }
  // When a result last changed (or the event was made): milliseconds since
  // 1970, UTC.
  int64_t ChangedAtMs() const { return changedAtMs_; }

protected:
  // The position of the host, or HostCount() when absent.
  size_t Find(const char* host) const;
  void Touch();

private:
  std::vector<int32_t> results_;
  std::vector<CMyStringA> hosts_;
  int64_t changedAtMs_ = 0;
  uint32_t number_;
  CMyStringA name_;
  CMyStringA text_;
};

class CCommandWatch : public CCommandResultEvent {
public:
  // Every distinct host of the list (name ignoring case, user and password
  // exactly: those the command is sent to) is expected once, with result
  // kResultNotDelivered; a host without a name is expected by no one.
  // `command` is a clone the watch owns (may be null: nothing to send again).
  CCommandWatch(uint32_t number, const char* name, const char* text, int32_t commandId,
                std::unique_ptr<CCopyableTarvixPipeCommand> command, const HOST* hosts,
                size_t count);

  // Through a watch a result by host name also counts as received.
  bool SetResult(const char* host, int32_t code) override;
  // Takes back received results (not below 0), for hosts asked again.
  void LowerReceived(size_t count);

  size_t Expected() const { return expected_; }
  size_t Received() const { return received_; }
  int32_t CommandId() const { return commandId_; }
  CCopyableTarvixPipeCommand* Command() const { return command_.get(); }
  // The hosts as the watch was made with them (for sending again).
  const std::vector<HOST>& Hosts() const { return sendHosts_; }
  // Every expected result is in and no host failed or was not reached.
  bool IsComplete() const;
  // Hosts (that one, or with null all) whose result is failed or not
  // delivered.
  size_t Undelivered(const char* host) const;
  int64_t RegisteredAtMs() const { return registeredAtMs_; }

private:
  size_t expected_ = 0;
  size_t received_ = 0;
  int32_t commandId_;
  std::unique_ptr<CCopyableTarvixPipeCommand> command_;
  std::vector<HOST> sendHosts_;
  int64_t registeredAtMs_;
};

class CCommandTracker : public CMyEventSource<CCommandResultEvent> {
public:
  // Complete watches serve no one: the oldest go beyond this many (not
  // during a walk of the incomplete ones).
  static constexpr size_t kKeptCompleteWatches = 256;

  // Runs on watches; false ends the walk.
  class CWatchProcessor {
  public:
    virtual ~CWatchProcessor() = default;
    virtual bool Process(CCommandWatch& watch) = 0;
  };

  CCommandTracker() = default;
  ~CCommandTracker() override = default;

  // Registers a watch for the command unless a name is given and an active
  // watch for the command's id exists. Only a command that can be cloned
  // is watched. Returns whether a watch was made.
  bool AddWatch(const char* name, uint32_t number, const char* text,
                const CTarvixPipeCommand& command, const HOST* hosts, size_t count);
  // The result of one send attempt: the command's current code for the host.
  void RecordResult(const HOST& host, const CTarvixPipeCommand& command);
  // Makes an incomplete watch of that command id active again for one host
  // (or all), taking back the results of its hosts not reached; false when
  // there is no such watch or no such host.
  bool ReactivateHost(int32_t commandId, const char* host);
  bool ReactivateAll(int32_t commandId);
  // Runs the processor on every watch that is incomplete now, once each,
  // while reactivation moves watches about; with a name, only on watches
  // of that name (ignoring case). Runs under the tracker's lock (which the
  // thread may take again: sends the processor makes record their results).
  void ForEachIncomplete(CWatchProcessor& processor, const char* name);

  size_t ActiveCount();
  size_t IncompleteCount();
  size_t CompleteCount();

private:
  using WatchList = std::vector<std::unique_ptr<CCommandWatch>>;
  // Takes the watch out of a list; null when it is not there.
  static std::unique_ptr<CCommandWatch> Take(WatchList& list, const CCommandWatch* watch);
  static CCommandWatch* FindById(WatchList& list, int32_t commandId);
  void AddComplete(std::unique_ptr<CCommandWatch> watch);
  bool Reactivate(int32_t commandId, const char* host);

  CMyThreadSave lock_;          // active_ and incomplete_
  CMyThreadSave completeLock_;  // complete_
  WatchList active_;
  WatchList incomplete_;
  WatchList complete_;
  int walks_ = 0;  // ForEachIncomplete calls in progress (under lock_)
};

}  // namespace comm
}  // namespace commands
}  // namespace tarvixlib
