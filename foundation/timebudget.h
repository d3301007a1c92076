// A span of time shared by several steps of one thread's work: each step
// asks what is left and takes no more. Platform-neutral; measured on the monotonic clock from the
// budget's construction.
#pragma once

#include <cstdint>

#include "foundation/platform.h"

namespace tarvixlib {

class CMyTimeBudget {
public:
  explicit CMyTimeBudget(uint32_t ms) : start_(platform::TickCountMs()), ms_(ms) {}

  // Milliseconds left; 0 once the budget is spent.
  uint32_t LeftMs() const {
    if (spent_) return 0;
    uint64_t spent = platform::TickCountMs() - start_;
    return spent >= ms_ ? 0 : static_cast<uint32_t>(ms_ - spent);
  }
  bool Spent() const { return LeftMs() == 0; }
  uint32_t TotalMs() const { return ms_; }
  // Ends the budget early: a step ran out of the time it was given, and
  // the steps after it are not to wait any more.
  void Spend() { spent_ = true; }

private:
  uint64_t start_;
  uint32_t ms_;
  bool spent_ = false;
};

}  // namespace tarvixlib
