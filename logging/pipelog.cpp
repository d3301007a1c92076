#include "logging/pipelog.h"

namespace tarvixlib {

CMyPipeLog::CMyPipeLog(void* connection, PipeLogSendFunction send)
    : CMyThreadSaveLogT<CMyPipeLog>(this), connection_(connection), send_(send) {}

CMyPipeLog::~CMyPipeLog() {
  Close();
  // A send still running on another thread finishes before the log goes.
  CMySynchronizedBlock<CMyThreadSave> hold(sendLock_);
}

void CMyPipeLog::Write(uint32_t level, const char* format, va_list args) {
  if (IsClosed() || sendLock_.IsHeldByCaller()) return;
  // A thread whose waits its cancel event may end (a worker being stopped)
  // drops its entry rather than wait out another thread's slow send.
  if (!sendLock_.LockUnless(CMyCancelScope::Current())) return;
  if (send_ && !IsClosed()) {
    commands::CLogCommand command;
    command.Buffer().LogV(level, format, args);
    lastCode_ = send_(connection_, command);
  }
  sendLock_.Unlock();
}

void CMyPipeLog::SetSendFunction(void* connection, PipeLogSendFunction send) {
  CMySynchronizedBlock<CMyThreadSave> hold(sendLock_);
  connection_ = connection;
  send_ = send;
}

}  // namespace tarvixlib
