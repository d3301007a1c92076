/*
 * Carries out a connection to the security service: each stream transfer is held to the shared
 * exchange clock, and TarvixPipe moves one handle and its cancel event between streams, owners and
 * closing. CTarvixConnection opens a named pipe or TCP socket with bounded retries and then runs
 * the client handshake as one exchange. ServerIsInstalled can check the pipe's server process
 * against the registry's installation folder and service session. A process-wide handle to the
 * last server that passed lets later connections to it skip that check.
 */
#include "comm/tarvixpipe.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "foundation/localpath.h"
#include "registry/registry.h"

namespace {

bool Valid(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }

// A write is given to the kernel in pieces of this size, so that the
// exchange clock is asked before each.
constexpr size_t kClockedWritePiece = 256 * 1024;

}  // namespace

namespace tarvixlib {
namespace comm {

CExchangeStream::CExchangeStream(CExchangeClock& clock)
    : CMyStreamOLWin(platform::InvalidFileHandle(), nullptr, TarvixPipe::kDefaultIoTimeLimit),
      clock_(clock),
      limit_(TarvixPipe::kDefaultIoTimeLimit) {}

void CExchangeStream::SetTransferLimit(uint32_t ms) {
  limit_ = ms;
  SetTimeout(ms);
}

size_t CExchangeStream::Read(void* buffer, size_t length) {
  // Allow returns how long this transfer may still wait. 0 means the exchange has spent its time,
  // so no kernel call is made and the caller sees nothing read.
  uint32_t wait = clock_.Allow(limit_);
  if (wait == 0) return 0;
  SetTimeout(wait);
  size_t got = CMyStreamOLWin::Read(buffer, length);
  // The timeout goes back to the plain transfer limit, so a later transfer made outside an
  // exchange is not held to this shortened wait.
  SetTimeout(limit_);
  if (got > 0) clock_.NoteReceived();
  // Only a real time-out is reported to the clock. A cancel or broken pipe also returns 0 but
  // leaves the clock alone.
  if (got == 0 && LastError() == ERROR_TIMEOUT) clock_.NoteTimeout();
  return got;
}

size_t CExchangeStream::Write(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    uint32_t wait = clock_.Allow(limit_);
    if (wait == 0) break;
    // For example, a 600 KiB write goes out as 256, 256 and 88 KiB, with Allow asked before each
    // piece. The clock can therefore stop a long write between pieces.
    size_t piece = length - done < kClockedWritePiece ? length - done : kClockedWritePiece;
    SetTimeout(wait);
    size_t put = CMyStreamOLWin::Write(p + done, piece);
    SetTimeout(limit_);
    done += put;
    // A short piece ends the write and returns the bytes that did go out. As in Read, only a
    // time-out is noted on the clock.
    if (put < piece) {
      if (LastError() == ERROR_TIMEOUT) clock_.NoteTimeout();
      break;
    }
  }
  return done;
}

}  // namespace comm
}  // namespace tarvixlib

TarvixPipe::TarvixPipe(bool socket)
    : ownEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      socket_(socket),
      readStream_(clock_),
      writeStream_(clock_) {
  readStream_.SetBuffering(tarvixlib::CMyStream::kReadBuffer, kDefaultBufferSize, 0);
  writeStream_.SetBuffering(tarvixlib::CMyStream::kWriteBuffer, 0, kDefaultBufferSize);
}

TarvixPipe::~TarvixPipe() = default;

void TarvixPipe::Attach(tarvixlib::comm::CUniqueConnection handle, HANDLE event,
                        uint32_t timeLimitMs, const std::atomic<bool>* cancelFlag) {
  if (handle) {
    if (IsOpen()) Close();
    handle_ = std::move(handle);
  }
  // With no usable event the own event is used, reset so that an earlier Interrupt or Close does
  // not cancel the new waits at once. The flag is dropped because it belongs to the given event,
  // not the own one.
  if (!Valid(event)) {
    ResetEvent(ownEvent_.Get());
    currentEvent_ = ownEvent_.Get();
    cancelFlag = nullptr;
  } else {
    currentEvent_ = event;
  }
  if (timeLimitMs) ioTimeLimit_ = timeLimitMs;
  for (tarvixlib::comm::CExchangeStream* s : {&readStream_, &writeStream_}) {
    s->SetHandle(Handle());
    s->SetCancelEvent(currentEvent_, cancelFlag);
    s->SetTransferLimit(ioTimeLimit_);
    // Bytes buffered for the previous handle must not be read or sent on the new one.
    s->DiscardBuffers();
  }
}

tarvixlib::comm::CUniqueConnection TarvixPipe::Detach() {
  // Leaving no current event makes a later Close signal nothing and Interrupt do nothing until the
  // next Attach.
  currentEvent_ = INVALID_HANDLE_VALUE;
  clock_.Stop();
  for (tarvixlib::comm::CExchangeStream* s : {&readStream_, &writeStream_}) {
    s->SetHandle(tarvixlib::platform::InvalidFileHandle());
    s->SetCancelEvent(nullptr);
    s->DiscardBuffers();
  }
  return std::move(handle_);
}

void TarvixPipe::TakeOver(TarvixPipe& other) {
  if (&other == this) return;
  // The event is taken before other.Detach() runs, since Detach clears it. The other pipe's own
  // event is never borrowed: it is replaced by INVALID_HANDLE_VALUE so that Attach switches this
  // pipe to its own event. A limit of 0 keeps this pipe's I/O time limit.
  HANDLE event =
      other.currentEvent_ == other.ownEvent_.Get() ? INVALID_HANDLE_VALUE : other.currentEvent_;
  Attach(other.Detach(), event, 0);
}

void TarvixPipe::UseOwnEvent() {
  ResetEvent(ownEvent_.Get());
  currentEvent_ = ownEvent_.Get();
  readStream_.SetCancelEvent(currentEvent_);
  writeStream_.SetCancelEvent(currentEvent_);
}

void TarvixPipe::Interrupt() {
  // Does nothing on a shared event, and nothing after Close or Detach, when the current event is
  // INVALID_HANDLE_VALUE.
  if (currentEvent_ == ownEvent_.Get()) SetEvent(ownEvent_.Get());
}

void TarvixPipe::Close() {
  if (Valid(currentEvent_)) {
    // Wake whatever waits on this connection, through the own event so that
    // an event shared with others stays untouched.
    currentEvent_ = ownEvent_.Get();
    readStream_.SetCancelEvent(ownEvent_.Get());
    writeStream_.SetCancelEvent(ownEvent_.Get());
    SetEvent(ownEvent_.Get());
  }
  // Stopping the clock ends any exchange still running on this connection.
  clock_.Stop();
  if (IsOpen()) {
    for (tarvixlib::comm::CExchangeStream* s : {&readStream_, &writeStream_}) {
      s->SetHandle(tarvixlib::platform::InvalidFileHandle());
      s->DiscardBuffers();
    }
    // Resetting the holder closes the handle. The streams were pointed away from it first, so
    // neither keeps a closed handle.
    handle_.Reset();
  }
  currentEvent_ = INVALID_HANDLE_VALUE;
}

bool TarvixPipe::SetBufferSizes(size_t readSize, size_t writeSize) {
  // The && stops at a failed read-side change, leaving the write buffer as it was.
  return readStream_.SetBuffering(tarvixlib::CMyStream::kReadBuffer, readSize, 0) &&
         writeStream_.SetBuffering(tarvixlib::CMyStream::kWriteBuffer, 0, writeSize);
}

void TarvixPipe::SetIoTimeLimit(uint32_t ms) {
  ioTimeLimit_ = ms;
  readStream_.SetTransferLimit(ms);
  writeStream_.SetTransferLimit(ms);
}

namespace tarvixlib {
namespace comm {

namespace {

static_assert(sizeof(OSVERSIONINFOEXA) == kOsVersionSize, "the record holds OSVERSIONINFOEXA");

// Windows Sockets for the lifetime of the process, started on first use.
bool StartSockets() {
  // The static is set once, even if threads race on first use. A failed start is remembered and
  // never retried.
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

void BuildOwnIdentityRecord(const ConnectParams& params, IdentityRecord& record) {
  char netbios[16] = {};
  // One less than the buffer, so a 15-character name still ends in the zeroed last byte.
  DWORD size = 15;
  if (!GetComputerNameA(netbios, &size)) netbios[0] = '\0';

  OSVERSIONINFOEXA version = {};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&version))) {
    // On failure the record carries an all-zero version with only its size set, rather than a
    // partly written one.
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
  }
#pragma GCC diagnostic pop

  char dns[kDnsNameSize] = {};
  size = sizeof dns;
  if (!GetComputerNameExA(ComputerNameDnsFullyQualified, dns, &size)) {
    size = sizeof dns;
    // If there is no fully qualified name, the NetBIOS name is sent in its place, or an empty one.
    if (!GetComputerNameA(dns, &size)) dns[0] = '\0';
  }

  IdentityFields fields;
  fields.appType = params.appType;
  fields.processId = params.processId;
  fields.flags = params.flags;
  fields.netbiosName = netbios;
  fields.osVersion = reinterpret_cast<const uint8_t*>(&version);
  fields.dnsName = dns;
  BuildIdentityRecord(fields, record);
}

CMyStringA DisplayHostName(const char* host) {
  if (!host) host = "";
  const char* dot = std::strrchr(host, '.');
  if (dot && !(dot[1] >= '0' && dot[1] <= '9')) return CMyStringA(host);
  if (!StartSockets()) return CMyStringA(host);
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, nullptr, &found) != 0 || !found) return CMyStringA(host);
  char name[NI_MAXHOST] = {};
  int r = getnameinfo(found->ai_addr, static_cast<socklen_t>(found->ai_addrlen), name, sizeof name,
                      nullptr, 0, 0);
  freeaddrinfo(found);
  return CMyStringA(r == 0 ? name : host);
}

bool CTarvixConnection::Cancelled() const {
  return Valid(cancelEvent_) && WaitForSingleObject(cancelEvent_, 0) == WAIT_OBJECT_0;
}

namespace {

// Waits up to `ms` for an instance of the pipe to be free. A thread that
// lends its waits a pump (the mail client's, during a scan) waits in short
// slices and looks at its queue between them.
bool WaitForPipeInstance(const char* path, uint32_t ms) {
  constexpr uint32_t kSliceMs = 20;
  // Without a pump the thread makes one plain wait for the whole time.
  if (!platform::ThreadWaitPump()) return WaitNamedPipeA(path, ms);
  for (uint32_t waited = 0;; waited += kSliceMs) {
    // With ms = 100 the slices start at 0, 20, 40, 60 and 80. After the fifth, waited + 20 reaches
    // 100 and the call gives up.
    if (WaitNamedPipeA(path, std::min(kSliceMs, ms - waited))) return true;
    DWORD error = GetLastError();
    if (error != ERROR_SEM_TIMEOUT || waited + kSliceMs >= ms) {
      // The error is set again because the checks before returning may overwrite the thread's last
      // error.
      SetLastError(error);
      return false;
    }
    platform::WaitForAnyPumping(nullptr, 0, 0);
  }
}

}  // namespace

bool CTarvixConnection::OpenPipe(const char* host, const char* pipeName,
                                 const ConnectParams& params) {
  CMyStringA path = (pipePaths_ ? *pipePaths_ : SystemPipePaths()).PathOf(host, pipeName);
  const char* shownHost = host && *host ? host : kLocalHost;
  if (IsOpen()) Close();
  socket_ = false;
  hostAnswered_ = 0;
  lastOpenAttempts_ = 0;
  // elapsed grows by 100 per attempt and the loop stops at 500, so there are at most five
  // attempts. There are fewer when the connect limit is shorter or the cancel event is signalled.
  for (uint32_t elapsed = 0; elapsed < connectTimeLimit_ && !Cancelled();) {
    ++lastOpenAttempts_;
    if (WaitForPipeInstance(path.GetString(), kPipeWaitMs)) {
      hostAnswered_ = 1;
      CUniqueConnection pipe = OwnPipe(CreateFileA(
          path.GetString(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
      if (pipe) {
        CMyStringA shown = DisplayHostName(shownHost);
        SetNameOverride(shown.GetString());
        SetPeerDisplayName(shown.GetString());
        // The connect limit is also the I/O limit of the handshake.
        Attach(std::move(pipe), cancelEvent_, connectTimeLimit_);
        if (ClientHandshake(params) == HandshakeResult::kOk) {
          // The connection stays open but loses its peer type, so the caller's type check refuses
          // it.
          if (requireInstalledServer_ && !ServerIsInstalled()) DisownPeerType();
          return true;
        }
        // A failed CreateFile or a failed handshake does not end the loop: the next attempt waits
        // for a free instance again.
        Close();
      }
    } else {
      DWORD error = GetLastError();
      // "File not found" or a logon failure means the host was reached but the pipe could not be
      // opened. An unknown network path ends the attempts at once.
      hostAnswered_ = error == ERROR_FILE_NOT_FOUND || error == ERROR_LOGON_FAILURE;
      if (error == ERROR_BAD_NETPATH) break;
    }
    elapsed += kPipeWaitMs;
    if (elapsed >= kPipeAttemptBudgetMs) break;
  }
  Close();
  return false;
}

namespace {

// The last server process found inside the installation folder, kept open
// for the rest of the process: while a handle to it is open its id cannot
// pass to another process, so a later connection to a server of that id,
// still running, is to the same program and needs no second look.
SRWLOCK g_trustedLock = SRWLOCK_INIT;
HANDLE g_trustedServer = nullptr;

bool IsTrustedServer(ULONG pid) {
  AcquireSRWLockShared(&g_trustedLock);
  // A process that has exited has its handle signalled, so WAIT_TIMEOUT here means it still runs
  // under that id.
  bool same = g_trustedServer && GetProcessId(g_trustedServer) == pid &&
              WaitForSingleObject(g_trustedServer, 0) == WAIT_TIMEOUT;
  ReleaseSRWLockShared(&g_trustedLock);
  return same;
}

void RememberTrustedServer(CUniqueHandle process) {
  AcquireSRWLockExclusive(&g_trustedLock);
  CUniqueHandle old(g_trustedServer);  // closed once the lock is let go
  // The newly trusted process replaces any earlier one, so at most one handle is held.
  g_trustedServer = process.Release();
  ReleaseSRWLockExclusive(&g_trustedLock);
}

}  // namespace

bool CTarvixConnection::ServerIsInstalled() const {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(Handle(), &pid) || pid == 0) return false;
  if (IsTrustedServer(pid)) return true;
  // The service runs in the session of services (0 unless the installer
  // recorded another), where no interactive user does: a process of the
  // user, though it run the service's own program, runs in the user's.
  ULONG session = 0;
  // The server's session must match the one the registry names for the service.
  if (!GetNamedPipeServerSessionId(Handle(), &session) ||
      session != registry::ReadServiceSession())
    return false;
  CMyStringW folder;
  if (!registry::ReadInstallationFolder(folder)) return false;
  CUniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process) return false;
  wchar_t image[kMaxLocalPath + 1];
  DWORD size = kMaxLocalPath + 1;
  // size comes back without the terminator. Names that fill the whole buffer are refused, so
  // image[size] is always within bounds.
  if (!QueryFullProcessImageNameW(process.Get(), 0, image, &size) || size == 0 ||
      size > kMaxLocalPath)
    return false;
  image[size] = L'\0';
  if (!IsLocalPathInside(image, folder.GetString())) return false;
  RememberTrustedServer(std::move(process));
  return true;
}

bool CTarvixConnection::OpenSocket(const char* host, uint16_t port, const ConnectParams& params) {
  if (!StartSockets() || !host) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  hostent* entry = gethostbyname(host);
#pragma GCC diagnostic pop
  // Only an IPv4 first address is used. Any other family fails the call.
  if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list || !entry->h_addr_list[0])
    return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);

  if (IsOpen()) Close();
  socket_ = true;
  hostAnswered_ = 0;
  for (uint32_t elapsed = 0; elapsed < connectTimeLimit_;) {
    // The one-second wait on the cancel event is also the pause between attempts. With no valid
    // event, attempts follow one another at once.
    if (Valid(cancelEvent_) && WaitForSingleObject(cancelEvent_, 1000) == WAIT_OBJECT_0) break;
    CUniqueSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s) return false;
    if (connect(s.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      char name[NI_MAXHOST] = {};
      if (getnameinfo(reinterpret_cast<sockaddr*>(&address), sizeof address, name, sizeof name,
                      nullptr, 0, 0) == 0) {
        SetNameOverride(name);
        SetPeerDisplayName(name);
      }
      // This long limit becomes the connect limit stored on the connection and the I/O limit used
      // from now on.
      connectTimeLimit_ = 300000;
      Attach(OwnSocket(reinterpret_cast<platform::FileHandle>(s.Release())), cancelEvent_,
             connectTimeLimit_);
      if (ClientHandshake(params) == HandshakeResult::kOk) return true;
      // Unlike OpenPipe, a failed handshake is not retried.
      break;
    }
    hostAnswered_ = WSAGetLastError() == WSAETIMEDOUT;
    s.Reset();
    elapsed += 1000;
    // elapsed goes 1000 … 5000 and the loop stops past 4999, so there are at most five attempts.
    if (elapsed > 4999) break;
  }
  Close();
  return false;
}

HandshakeResult CTarvixConnection::ClientHandshake(const ConnectParams& params) {
  IdentityRecord own;
  BuildOwnIdentityRecord(params, own);
  // Begin and End bracket the whole handshake, so its reads and writes share one exchange time.
  BeginExchange();
  HandshakeResult result = RunClientHandshake(ReadStream(), WriteStream(), own, *this);
  EndExchange();
  return result;
}

ServerHandshakeResult CTarvixConnection::ServerHandshake(uint32_t ownAppType) {
  ConnectParams params;
  params.appType = ownAppType;
  // The server side identifies itself with its own process id and the given app type. The other
  // parameters keep their defaults.
  params.processId = GetCurrentProcessId();
  IdentityRecord own;
  BuildOwnIdentityRecord(params, own);
  BeginExchange();
  ServerHandshakeResult result = RunServerHandshake(ReadStream(), WriteStream(), own, *this);
  EndExchange();
  return result;
}

}  // namespace comm
}  // namespace tarvixlib
