/*
 * Tracks one exchange's time: Start stamps the tick and clears the credit, Payload adds DATA bytes
 * up to the payload cap, and Allow turns the credit into milliseconds, clips the result to the cap
 * and the transfer's limit, and flags a timeout once it is spent.
 */
#include "comm/exchangeclock.h"

#include "foundation/platform.h"

namespace tarvixlib {
namespace comm {

void CExchangeClock::Start(uint32_t limitMs, uint32_t capMs) {
  running_ = limitMs != platform::kInfinite || capMs != platform::kInfinite;
  capMs_ = capMs;
  timedOut_ = false;
  received_ = false;
  start_ = platform::TickCountMs();
  limitMs_ = limitMs;
  credited_ = 0;
}

void CExchangeClock::Payload(uint64_t bytes) {
  uint64_t room = payloadCap_ > credited_ ? payloadCap_ - credited_ : 0;
  credited_ += bytes < room ? bytes : room;
}

uint32_t CExchangeClock::Allow(uint32_t transferLimitMs) {
  if (!running_) return transferLimitMs;
  // credited * 1000 / floor, split at the floor so that no cap a caller
  // sets can wrap the sum: it saturates instead.
  uint64_t whole = credited_ / floorBytesPerSecond_;
  uint64_t part = credited_ % floorBytesPerSecond_ * 1000u / floorBytesPerSecond_;  // below 1000 * 2^32
  uint64_t allowed = UINT64_MAX;
  // Example: 1.5 MiB credited at 1 MiB/s gives whole 1 and part 500, so a 300000 ms limit allows
  // 301500 ms; with an infinite limit only the cap bounds it.
  if (limitMs_ != platform::kInfinite && whole <= (UINT64_MAX - limitMs_ - part) / 1000u)
    allowed = limitMs_ + whole * 1000u + part;
  if (capMs_ != platform::kInfinite && allowed > capMs_) allowed = capMs_;
  uint64_t spent = platform::TickCountMs() - start_;
  if (spent >= allowed) {
    timedOut_ = true;
    return 0;
  }
  uint64_t left = allowed - spent;
  return left < transferLimitMs ? static_cast<uint32_t>(left) : transferLimitMs;
}

}  // namespace comm
}  // namespace tarvixlib
