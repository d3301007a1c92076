// The pipe log: every entry that passes its filter goes to the service as a
// "LOG" command, one at a time.
//
// The log does not know how to reach the service: it is given a send
// function and the connection object to pass to it. The function sends the
// command, returns its code when the exchange is over, and must not keep
// the command. Until a function is set, entries are dropped.
//
// A writer never waits for the service: Write puts the entry into a queue,
// bounded in lines and bytes, and a sender thread of the log's own sends
// the queue in order. Outlook's thread logs (the timing line, warnings)
// while the watcher and the listener may hold the pipe for a whole time
// limit. An entry that finds the queue full, or the service held off (the
// ready function says no), is dropped and counted; the next entry that is
// taken is preceded by a warning that says how many were dropped. The
// sender starts with the first entry and stops with the log (or when the
// send function changes): the stop ends the send in progress through the
// sender's cancel scope and waits for the thread at most kSenderStopWaitMs,
// so that no thread of ours is left running when the library goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "logging/logcommand.h"
#include "logging/mylog.h"

namespace tarvixlib {

namespace commands {
class CTarvixPipeCommand;
}

using PipeLogSendFunction = int32_t (*)(void* connection, commands::CTarvixPipeCommand& command);
// Whether the service is to be sent log lines now (false while it is held
// off after leaving an exchange unanswered).
using PipeLogReadyFunction = bool (*)(void* connection);

class CMyPipeLog : public CMyThreadSaveLogT<CMyPipeLog> {
public:
  static constexpr size_t kMaxQueuedLines = 256;
  static constexpr size_t kMaxQueuedBytes = 256 * 1024;
  static constexpr uint32_t kSenderStopWaitMs = 1000;

  // ready may be null: the service is always ready.
  explicit CMyPipeLog(void* connection = nullptr, PipeLogSendFunction send = nullptr,
                      PipeLogReadyFunction ready = nullptr);
  // Stops the sender; what is still queued is dropped.
  ~CMyPipeLog() override;

  // Formats the entry and queues it (see above); never waits for a send. An
  // entry written on the sender's own thread (the transport logging about
  // the send in progress) is dropped instead of sent recursively.
  void Write(uint32_t level, const char* format, va_list args) override;

  // Stops the sender (ending a send in progress), then takes the new
  // function; queued entries wait for it, or are dropped when it is null.
  void SetSendFunction(void* connection, PipeLogSendFunction send,
                       PipeLogReadyFunction ready = nullptr);
  void* Connection() const { return connection_; }
  // The code of the last send (3 until something was sent).
  int32_t LastCode() const { return lastCode_.load(); }
  // Waits until every queued entry was handed to the send function; false
  // when that did not happen within timeoutMs.
  bool Flush(uint32_t timeoutMs);
  // Entries dropped so far (queue full, service held off).
  uint32_t Dropped() const { return droppedTotal_.load(); }
  // Entries and text bytes waiting in the queue.
  size_t QueuedLines() const;
  size_t QueuedBytes() const;

private:
  struct Entry;
  class CSender;

  // The sender's loop.
  void SendQueued(CWorkThread& sender);
  // Under the queue lock.
  void Append(Entry* entry);
  Entry* MakeNote(uint32_t dropped);
  void DropLocked();
  void ClearQueue();
  void StopSender();

  mutable CMyThreadSave queueLock_;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  size_t lines_ = 0;
  size_t bytes_ = 0;
  uint32_t dropsToTell_ = 0;
  bool sending_ = false;
  bool senderStarted_ = false;
  std::atomic<uint32_t> droppedTotal_{0};
  CMyThreadSave senderLock_;  // starting and stopping the sender
  CSender* sender_ = nullptr;
  std::atomic<uint32_t> senderThread_{0};
  platform::OsHandle wake_ = nullptr;  // auto-reset: entries were queued
  platform::OsHandle idle_ = nullptr;  // manual-reset: nothing queued or in a send
  void* connection_;
  PipeLogSendFunction send_;
  PipeLogReadyFunction ready_;
  std::atomic<int32_t> lastCode_{commands::kReturnInitial};
};

}  // namespace tarvixlib
