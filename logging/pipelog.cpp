/*
 * Queues formatted log lines in a bounded singly linked list and hands them to a send function on
 * a worker thread, one at a time and in order. The first queued line starts that thread. Write
 * formats outside the lock, then links the entry under queueLock_ and signals wake_. SendQueued
 * unlinks the head under the same lock and calls the send function without it, so writers never
 * wait on a send. idle_ is reset when a line is queued and set when the sender finds the queue
 * empty, which is what Flush waits on.
 */
#include "logging/pipelog.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/mystring.h"

namespace tarvixlib {

// A queued line: next links the list in arrival order, and bytes is the length the formatter
// reported, which bytes_ sums to bound the queue.
struct CMyPipeLog::Entry {
  Entry* next;
  uint32_t level;
  size_t bytes;
  char* text;  // malloc'ed
};

// The sender thread: its body is the log's loop. Its stop event is its
// cancel scope, so a stop ends the send it is in.
class CMyPipeLog::CSender : public CWorkThread {
public:
  explicit CSender(CMyPipeLog& log) : CWorkThread(kSenderStopWaitMs), log_(log) {}
  // Stopping in the destructor ends Run before the object goes, so the loop never runs against a
  // deleted sender.
  ~CSender() override { Stop(); }
  unsigned Run() override {
    log_.SendQueued(*this);
    return 0;
  }

private:
  CMyPipeLog& log_;
};

namespace {

// Takes the text separately so the caller reads entry->text before the entry's storage is
// released; the text comes from malloc, the entry from nothrow operator new.
void FreeEntry(void* entry, char* text) {
  std::free(text);
  ::operator delete(entry);
}

}  // namespace

CMyPipeLog::CMyPipeLog(void* connection, PipeLogSendFunction send, PipeLogReadyFunction ready)
    : CMyThreadSaveLogT<CMyPipeLog>(this),
      wake_(platform::CreateEventObject(false, false)),
      idle_(platform::CreateEventObject(true, true)),
      connection_(connection),
      send_(send),
      ready_(ready) {}

CMyPipeLog::~CMyPipeLog() {
  Close();
  StopSender();
  delete sender_;
  ClearQueue();
  if (wake_) platform::CloseOsHandle(wake_);
  if (idle_) platform::CloseOsHandle(idle_);
}

void CMyPipeLog::Write(uint32_t level, const char* format, va_list args) {
  // Lines written on the sender thread are dropped without entering the drop count, so logging
  // about a send can neither recurse into it nor queue behind it.
  if (IsClosed() || senderThread_.load() == platform::CurrentThreadId()) return;
  // Formatted before the lock: writers hold it only to link the entry in.
  char* text = nullptr;
  int n = FormatToHeapV(text, 0, format, args);
  // A formatting failure drops the line silently and is not counted as a drop.
  if (n < 0) return;
  auto* entry = static_cast<Entry*>(::operator new(sizeof(Entry), std::nothrow));
  if (!entry) {
    std::free(text);
    return;
  }
  *entry = Entry{nullptr, level, static_cast<size_t>(n), text};

  bool start = false;
  {
    CMySynchronizedBlock<CMyThreadSave> hold(queueLock_);
    if (!send_ || IsClosed()) {
      FreeEntry(entry, entry->text);
      return;
    }
    // A service held off is not sent lines either: they would wait out the
    // exchange's whole limit on the sender, queued behind each other.
    bool full = lines_ >= kMaxQueuedLines || entry->bytes > kMaxQueuedBytes - bytes_;
    if (full || (ready_ && !ready_(connection_))) {
      FreeEntry(entry, entry->text);
      DropLocked();
      return;
    }
    // The note goes in ahead of the accepted line and is not checked against the limits; if it
    // cannot be allocated, the count is kept for the next line.
    if (dropsToTell_ > 0) {
      if (Entry* note = MakeNote(dropsToTell_)) {
        Append(note);
        dropsToTell_ = 0;
      }
    }
    Append(entry);
    // Reset under the lock before the sender can take the entry, so Flush cannot report idle while
    // this line waits.
    platform::ResetEventObject(idle_);
    // Only the writer that finds senderStarted_ false starts the thread; the others just signal
    // wake_.
    start = !senderStarted_;
    senderStarted_ = true;
  }
  if (start) {
    CMySynchronizedBlock<CMyThreadSave> hold(senderLock_);
    // One CSender object is created and then reused, with Start called again after each stop.
    if (!sender_) sender_ = new (std::nothrow) CSender(*this);
    if (!sender_ || !sender_->Start()) {
      // No thread: nothing leaves; the queue stays bounded and a later
      // entry tries again.
      CMySynchronizedBlock<CMyThreadSave> again(queueLock_);
      senderStarted_ = false;
    }
  }
  // Harmless when no thread runs: the loop checks the queue before it waits, so a sender started
  // later still finds the entry.
  platform::SetEventObject(wake_);
}

void CMyPipeLog::Append(Entry* entry) {
  entry->next = nullptr;
  if (tail_)
    tail_->next = entry;
  else
    head_ = entry;
  tail_ = entry;
  ++lines_;
  bytes_ += entry->bytes;
}

void CMyPipeLog::DropLocked() {
  ++dropsToTell_;
  droppedTotal_.fetch_add(1);
}

CMyPipeLog::Entry* CMyPipeLog::MakeNote(uint32_t dropped) {
  CMyStringA text;
  text.Format("%u log lines were dropped (the service was held off or too slow)",
              static_cast<unsigned>(dropped));
  size_t length = text.GetLength();
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.GetString(), length + 1);
  auto* note = static_cast<Entry*>(::operator new(sizeof(Entry), std::nothrow));
  if (!note) {
    std::free(copy);
    return nullptr;
  }
  *note = Entry{nullptr, kLogWarn, length, copy};
  return note;
}

void CMyPipeLog::SendQueued(CWorkThread& sender) {
  // Recorded so that Write can recognise lines logged from this thread during a send and drop
  // them.
  senderThread_.store(platform::CurrentThreadId());
  // The stop request ends the send in progress.
  CMyCancelScope stopEndsSend(sender.StopEvent());
  platform::OsHandle waits[2] = {sender.StopEvent(), wake_};
  while (!sender.StopRequested()) {
    Entry* entry = nullptr;
    void* connection = nullptr;
    PipeLogSendFunction send = nullptr;
    bool deliver = false;
    {
      CMySynchronizedBlock<CMyThreadSave> hold(queueLock_);
      entry = head_;
      if (entry) {
        head_ = entry->next;
        if (!head_) tail_ = nullptr;
        --lines_;
        bytes_ -= entry->bytes;
        // Copied under the lock because the send below runs without it.
        connection = connection_;
        send = send_;
        deliver = send && (!ready_ || ready_(connection_));
        // Queued before the hold-off began: dropped as if written now.
        if (!deliver) DropLocked();
        sending_ = deliver;
      } else {
        sending_ = false;
        platform::SetEventObject(idle_);
      }
    }
    if (!entry) {
      // Index 0 is the stop event and index 1 is wake_; any other result, a stop or a failed wait,
      // ends the loop.
      if (platform::WaitForAny(waits, 2, platform::kInfinite) != 1) break;
      continue;
    }
    if (deliver) {
      commands::CLogCommand command;
      command.Buffer().Log(entry->level, "%s", entry->text);
      // The send runs without the queue lock, so writers keep queuing during a long exchange; its
      // code becomes what LastCode returns.
      lastCode_.store(send(connection, command));
    }
    // Entries taken but not delivered are freed here as well; a stop is noticed only at the top of
    // the loop, so the entry in hand is always released first.
    FreeEntry(entry, entry->text);
  }
  {
    // Clearing senderStarted_ lets the next Write start the thread again; idle_ is set only when
    // nothing is left, so Flush keeps waiting for entries left behind by a stop.
    CMySynchronizedBlock<CMyThreadSave> hold(queueLock_);
    sending_ = false;
    senderStarted_ = false;
    if (!head_) platform::SetEventObject(idle_);
  }
  senderThread_.store(0);
}

void CMyPipeLog::StopSender() {
  // senderLock_ is taken before queueLock_, as in Write and SetSendFunction, and Stop is called
  // without the queue lock so the sender's last locked block can run while Stop waits for it.
  CMySynchronizedBlock<CMyThreadSave> hold(senderLock_);
  if (sender_) sender_->Stop();
  CMySynchronizedBlock<CMyThreadSave> queue(queueLock_);
  senderStarted_ = false;
  sending_ = false;
}

void CMyPipeLog::ClearQueue() {
  CMySynchronizedBlock<CMyThreadSave> hold(queueLock_);
  // Only the list, lines_ and bytes_ are reset; dropsToTell_ keeps its count for the next accepted
  // line.
  while (Entry* entry = head_) {
    head_ = entry->next;
    FreeEntry(entry, entry->text);
  }
  tail_ = nullptr;
  lines_ = 0;
  bytes_ = 0;
  platform::SetEventObject(idle_);
}

void CMyPipeLog::SetSendFunction(void* connection, PipeLogSendFunction send,
                                 PipeLogReadyFunction ready) {
  // Stopping first means no send is in flight with the old connection while the fields change.
  StopSender();
  bool start;
  {
    CMySynchronizedBlock<CMyThreadSave> hold(queueLock_);
    connection_ = connection;
    send_ = send;
    ready_ = ready;
    // A sender is started here only when entries are already waiting; otherwise the next Write
    // starts it.
    start = send && head_;
  }
  if (!send) {
    ClearQueue();
  } else if (start) {
    CMySynchronizedBlock<CMyThreadSave> hold(senderLock_);
    if (!sender_) sender_ = new (std::nothrow) CSender(*this);
    CMySynchronizedBlock<CMyThreadSave> queue(queueLock_);
    senderStarted_ = sender_ && sender_->Start();
  }
}

// idle_ is manual-reset, so every waiting caller is released once the queue drains.
bool CMyPipeLog::Flush(uint32_t timeoutMs) { return platform::WaitForOne(idle_, timeoutMs); }

size_t CMyPipeLog::QueuedLines() const {
  CMySynchronizedBlock<CMyThreadSave> hold(queueLock_);
  return lines_;
}

size_t CMyPipeLog::QueuedBytes() const {
  CMySynchronizedBlock<CMyThreadSave> hold(queueLock_);
  return bytes_;
}

}  // namespace tarvixlib
