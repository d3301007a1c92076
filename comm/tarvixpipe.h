// One connection to the security service: a named pipe (or a TCP socket)
// with overlapped read and write streams, the identity handshake and the
// peer's identity (Windows only).
//
//   TarvixPipe          the handle, its two streams, the current event
//   CTarvixConnection   + opening with the retry rules and the handshake
//
// Every read or write waits for its completion and for the current event,
// at most the I/O time limit; a time-out or a signalled event cancels the
// transfer, which then moves nothing (the caller sees a failure). Another
// thread may end every wait on a connection by signalling its current
// event; Close does so itself before it closes the handle.
//
// An exchange as a whole is bounded as well (CExchangeClock,
// exchangeclock.h): a peer that sends one byte just before each I/O limit
// runs out, or lines without end, would otherwise keep the caller for
// ever. Only the bytes of DATA blocks earn an exchange time beyond its I/O
// limit; the command layer names them (CMyStream::NotePayload).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "comm/connectionhandle.h"
#include "comm/exchangeclock.h"
#include "comm/handshake.h"
#include "foundation/mystream.h"
#include "foundation/timebudget.h"
#include "foundation/winhandles.h"

namespace tarvixlib {
namespace comm {

// One direction of a connection: the overlapped stream, with each transfer
// held to the connection's exchange clock.
class CExchangeStream : public CMyStreamOLWin {
public:
  explicit CExchangeStream(CExchangeClock& clock);
  size_t Read(void* buffer, size_t length) override;
  size_t Write(const void* data, size_t length) override;
  // DATA bytes the command layer read or wrote: they earn the exchange
  // time (the bytes moved by Read and Write earn none by themselves).
  void NotePayload(uint64_t bytes) override { clock_.Payload(bytes); }
  // The I/O limit of every transfer.
  void SetTransferLimit(uint32_t ms);

private:
  CExchangeClock& clock_;
  uint32_t limit_;
};

}  // namespace comm
}  // namespace tarvixlib

class TarvixPipe {
public:
  static constexpr uint32_t kDefaultIoTimeLimit = 300000;
  static constexpr size_t kDefaultBufferSize = 32768;

  explicit TarvixPipe(bool socket = false);
  // Closes the own event, and a handle still held: nobody else owns it.
  virtual ~TarvixPipe();
  // Signals the current event (waking every wait), then closes the handle.
  virtual void Close();
  // From another thread: wakes every wait of the thread that owns the
  // connection, whose reads and writes then fail; that thread closes it.
  // For a connection on its own event (a shared one is left alone).
  void Interrupt();

  TarvixPipe(const TarvixPipe&) = delete;
  TarvixPipe& operator=(const TarvixPipe&) = delete;

  // Takes `handle` when it holds one (closing the current one first), uses
  // `event` as the current event (none: the own event, reset), replaces the
  // I/O time limit when `timeLimitMs` is not 0, and points both streams at
  // them with their buffers cleared. An empty `handle` keeps the current
  // one. cancelFlag, when given, is set before `event` is ever signalled
  // (see CMyStreamOLWin): transfers that complete at once then need no
  // kernel call to rule out a cancel.
  void Attach(tarvixlib::comm::CUniqueConnection handle, HANDLE event, uint32_t timeLimitMs,
              const std::atomic<bool>* cancelFlag = nullptr);
  // Hands the handle out; nothing is closed.
  [[nodiscard]] tarvixlib::comm::CUniqueConnection Detach();
  // Takes the other pipe's handle and event; the other pipe keeps nothing.
  void TakeOver(TarvixPipe& other);
  // From now on the own event (reset) is the current one: only Interrupt
  // and Close cancel this connection's waits, not the event it was given.
  // Buffered bytes stay.
  void UseOwnEvent();
  bool SetBufferSizes(size_t readSize, size_t writeSize);

  bool IsOpen() const { return handle_.IsValid(); }
  tarvixlib::platform::FileHandle Handle() const { return handle_.Get().value; }
  HANDLE CurrentEvent() const { return currentEvent_; }
  HANDLE OwnEvent() const { return ownEvent_.Get(); }
  uint32_t IoTimeLimit() const { return ioTimeLimit_; }
  void SetIoTimeLimit(uint32_t ms);
  bool HostAnswered() const { return hostAnswered_ != 0; }
  bool IsSocket() const { return socket_; }
  tarvixlib::CMyStream& ReadStream() { return readStream_; }
  tarvixlib::CMyStream& WriteStream() { return writeStream_; }

  // One exchange on this connection, bounded by the I/O time limit plus the
  // credit of its DATA bytes (see CExchangeClock), and by what is left of
  // the time budget when one is set.
  void BeginExchange() {
    clock_.Start(ioTimeLimit_, budget_ ? budget_->LeftMs() : tarvixlib::platform::kInfinite);
  }
  // The budget every exchange from now on takes its time from; null: none.
  // It must outlive the exchanges.
  void SetTimeBudget(const tarvixlib::CMyTimeBudget* budget) { budget_ = budget; }
  void EndExchange() { clock_.Stop(); }
  tarvixlib::comm::CExchangeClock& Exchange() { return clock_; }

protected:
  HANDLE currentEvent_ = INVALID_HANDLE_VALUE;
  tarvixlib::CUniqueHandle ownEvent_;
  uint32_t ioTimeLimit_ = kDefaultIoTimeLimit;
  tarvixlib::comm::CUniqueConnection handle_;
  uint8_t hostAnswered_ = 0;
  bool socket_;
  tarvixlib::comm::CExchangeClock clock_;
  const tarvixlib::CMyTimeBudget* budget_ = nullptr;
  tarvixlib::comm::CExchangeStream readStream_;
  tarvixlib::comm::CExchangeStream writeStream_;
};

namespace tarvixlib {
namespace comm {

// This computer's identity record for the given parameters.
void BuildOwnIdentityRecord(const ConnectParams& params, IdentityRecord& record);
// The host text to show for a connection: unchanged when it contains "."
// and the character after the last "." is not a digit ("." stays "."),
// otherwise the name its first address resolves back to, or the text
// unchanged when that fails.
CMyStringA DisplayHostName(const char* host);

class CTarvixConnection : public TarvixPipe, public CTarvixConnectionContext {
public:
  static constexpr uint32_t kDefaultConnectTimeLimit = 5000;
  static constexpr uint32_t kPipeWaitMs = 100;
  static constexpr uint32_t kPipeAttemptBudgetMs = 500;  // five attempts

  explicit CTarvixConnection(bool socket = false) : TarvixPipe(socket) {}

  // Opens "\\host\pipe\name" with up to five attempts and runs the client
  // handshake. The pipe is opened for identification only: the server may
  // learn who we are but cannot act as us.
  bool OpenPipe(const char* host, const char* pipeName, const ConnectParams& params);
  // Where OpenPipe finds a host's pipe (null: the system's way).
  void SetPipePaths(const CHostPipePaths* paths) { pipePaths_ = paths; }
  // The TCP variant: connects to the host's first IPv4 address.
  bool OpenSocket(const char* host, uint16_t port, const ConnectParams& params);
  // Both are one exchange each, bounded as CExchangeClock says.
  HandshakeResult ClientHandshake(const ConnectParams& params);
  ServerHandshakeResult ServerHandshake(uint32_t ownAppType);

  HANDLE CancelEvent() const { return cancelEvent_; }
  void SetCancelEvent(HANDLE event) { cancelEvent_ = event; }
  // Whether the cancel event is signalled (a test that does not wait).
  bool Cancelled() const;
  uint32_t ConnectTimeLimit() const { return connectTimeLimit_; }
  void SetConnectTimeLimit(uint32_t ms) { connectTimeLimit_ = ms; }
  // WaitNamedPipe calls made by the last OpenPipe.
  uint32_t LastOpenAttempts() const { return lastOpenAttempts_; }

  // Whether OpenPipe trusts only a server that runs an image inside the
  // product's installation folder, in the service's session (see
  // ServerIsInstalled): any process may create a pipe of the service's name
  // and claim to be the service. A server that fails is kept open but
  // disowned of its type, so the caller's type check refuses it as a peer
  // of the wrong type.
  void RequireInstalledServer(bool required) { requireInstalledServer_ = required; }
  bool RequiresInstalledServer() const { return requireInstalledServer_; }
  // Whether the pipe's server process runs in the service's session (see
  // registry::ReadServiceSession) and runs an image that lies inside the
  // installation folder the registry names, both as local absolute paths.
  // A server process found so is remembered while it runs: its further
  // connections are not looked at again.
  bool ServerIsInstalled() const;

private:
  HANDLE cancelEvent_ = INVALID_HANDLE_VALUE;
  const CHostPipePaths* pipePaths_ = nullptr;
  bool requireInstalledServer_ = false;
  uint32_t connectTimeLimit_ = kDefaultConnectTimeLimit;
  uint32_t lastOpenAttempts_ = 0;
};

}  // namespace comm
}  // namespace tarvixlib
