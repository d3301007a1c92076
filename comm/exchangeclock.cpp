#include "comm/exchangeclock.h"

#include "foundation/platform.h"

namespace tarvixlib {
namespace comm {

void CExchangeClock::Start(uint32_t limitMs) {
  running_ = limitMs != platform::kInfinite;
  timedOut_ = false;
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
  // Taken in 128 bits, so that no cap a caller sets can wrap the sum.
  unsigned __int128 sum =
      limitMs_ + static_cast<unsigned __int128>(credited_) * 1000u / floorBytesPerSecond_;
  uint64_t allowed = sum > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(sum);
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
