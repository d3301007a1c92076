// The time bound of one exchange on a connection (the client's request and
// the service's reply, or the identity handshake). Platform-neutral: the
// connection's streams (CExchangeStream, tarvixpipe.h) ask it before every
// transfer.
#pragma once

#include <cstdint>

#include "commands/params.h"

namespace tarvixlib {
namespace comm {

// The time one exchange may take in all:
//
//   the I/O time limit  +  one second per floor rate of DATA payload bytes
//
// The I/O limit covers everything but the content of DATA blocks: the
// status line, the parameter lines, the handshake and the peer's pause to
// think (a scan). Only DATA bytes earn time, read or written (the command
// layer tells the stream which bytes they are: CMyStream::NotePayload), at
// the floor rate (1 MiB/s by default; a local pipe moves hundreds), so that
// an attachment of any size the protocol allows may take as long as that
// rate needs. The credit stops at the payload cap, the DATA bound of one
// parameter block (kMaxDataBytesPerBlock) by default. Lines earn nothing:
// a peer that sends empty lines, or any other lines, without end is cut off
// once the I/O limit has passed, however fast it sends. So an exchange ends
// after at most
//
//   I/O limit  +  kMaxDataBytesPerBlock / floor rate
//
// (300 s + 256 s with the defaults). Each transfer waits at most its own
// I/O limit and never past the end of the exchange, so a peer that trickles
// one byte per pause is cut off as well. Once an exchange has run out every
// further transfer fails at once.
//
// A cap, when given at the start, bounds the exchange whatever its DATA
// earned: an exchange that shares a budget with others (the exchanges of
// one mail) gets only what is left of it.
class CExchangeClock {
public:
  static constexpr uint32_t kDefaultFloorBytesPerSecond = 1u << 20;
  static constexpr uint64_t kDefaultPayloadCap = commands::kMaxDataBytesPerBlock;

  // Starts an exchange allowed `limitMs` and no credit yet, and never more
  // than `capMs` in all; infinite (0xFFFFFFFF) for both leaves it unbounded.
  void Start(uint32_t limitMs, uint32_t capMs = 0xFFFFFFFFu);
  void Stop() { running_ = false; }
  bool Running() const { return running_; }

  // How long the next transfer may wait: `transferLimitMs`, or what is left
  // of the exchange when that is less; 0 once the exchange has run out.
  uint32_t Allow(uint32_t transferLimitMs);
  // DATA payload bytes moved in either direction: they earn time, up to the
  // payload cap in all.
  void Payload(uint64_t bytes);
  // The payload bytes that have earned time in this exchange.
  uint64_t Credited() const { return credited_; }
  // A transfer gave up waiting (its own limit or the exchange's end).
  void NoteTimeout() { timedOut_ = true; }
  // Whether the exchange ran out of time or one of its transfers did.
  bool TimedOut() const { return timedOut_; }
  // Bytes of the peer's arrived in this exchange: it was there to answer,
  // so a failed exchange is no stale connection's and is not sent again.
  void NoteReceived() { received_ = true; }
  bool Received() const { return received_; }

  uint32_t FloorRate() const { return floorBytesPerSecond_; }
  void SetFloorRate(uint32_t bytesPerSecond) {
    floorBytesPerSecond_ = bytesPerSecond ? bytesPerSecond : 1;
  }
  uint64_t PayloadCap() const { return payloadCap_; }
  void SetPayloadCap(uint64_t bytes) { payloadCap_ = bytes; }

private:
  bool running_ = false;
  bool timedOut_ = false;
  bool received_ = false;
  uint64_t start_ = 0;
  uint32_t limitMs_ = 0;
  uint32_t capMs_ = 0xFFFFFFFFu;
  uint64_t credited_ = 0;
  uint32_t floorBytesPerSecond_ = kDefaultFloorBytesPerSecond;
  uint64_t payloadCap_ = kDefaultPayloadCap;
};

}  // namespace comm
}  // namespace tarvixlib
