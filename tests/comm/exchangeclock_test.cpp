// The exchange clock: what earns an exchange time beyond its I/O limit, and
// how much at most. The limits used leave seconds of margin against the
// time the test itself takes.
#include "comm/exchangeclock.h"

#include <gtest/gtest.h>

namespace tarvixlib {
namespace comm {
namespace {

// Longer than anything below allows: Allow then says what is left.
constexpr uint32_t kLongTransfer = 0x7FFFFFFF;

TEST(ExchangeClock, PayloadEarnsTimeAtTheFloorRateUpToItsCap) {
  CExchangeClock clock;
  clock.SetFloorRate(1000);  // a byte earns a millisecond
  clock.SetPayloadCap(50000);
  clock.Start(5000);
  uint32_t bare = clock.Allow(kLongTransfer);
  EXPECT_LE(bare, 5000u);
  EXPECT_GT(bare, 3000u);
  EXPECT_EQ(clock.Allow(500), 500u) << "a transfer keeps its own shorter limit";

  clock.Payload(30000);
  uint32_t earned = clock.Allow(kLongTransfer);
  EXPECT_LE(earned, 35000u);
  EXPECT_GT(earned, 33000u);

  clock.Payload(30000);  // 20000 of them fit the cap
  EXPECT_EQ(clock.Credited(), 50000u);
  uint32_t capped = clock.Allow(kLongTransfer);
  EXPECT_LE(capped, 55000u);
  EXPECT_GT(capped, 53000u);
  EXPECT_FALSE(clock.TimedOut());

  clock.Start(5000);
  EXPECT_EQ(clock.Credited(), 0u) << "a new exchange starts without credit";
  EXPECT_LE(clock.Allow(kLongTransfer), 5000u);
}

// With the defaults, whatever a peer makes the command layer report, an
// exchange may take no longer than its I/O limit plus the DATA bound of a
// block at the floor rate.
TEST(ExchangeClock, NoPayloadTakesAnExchangePastItsDocumentedBound) {
  CExchangeClock clock;
  clock.Start(300000);
  for (int i = 0; i < 64; ++i) clock.Payload(uint64_t{64} << 20);  // 4 GiB told
  const uint64_t bound =
      300000 + commands::kMaxDataBytesPerBlock * 1000 / CExchangeClock::kDefaultFloorBytesPerSecond;
  uint32_t allowed = clock.Allow(kLongTransfer);
  EXPECT_LE(allowed, bound);
  EXPECT_GT(allowed, bound - 5000);
}

// A cap bounds the exchange whatever its DATA earned (the exchanges of one
// mail share a budget); an infinite limit with a cap is bounded by the cap.
TEST(ExchangeClock, ACapBoundsTheExchangeWhateverItsPayload) {
  CExchangeClock clock;
  clock.SetFloorRate(1000);
  clock.Start(5000, 8000);
  clock.Payload(30000);  // would earn 30 s
  uint32_t capped = clock.Allow(kLongTransfer);
  EXPECT_LE(capped, 8000u);
  EXPECT_GT(capped, 6000u);

  clock.Start(60000, 3000);
  EXPECT_LE(clock.Allow(kLongTransfer), 3000u) << "a cap below the limit is the bound";
  clock.Start(0xFFFFFFFFu, 4000);
  EXPECT_TRUE(clock.Running());
  EXPECT_LE(clock.Allow(kLongTransfer), 4000u);

  clock.Start(5000, 0);  // nothing left of the budget
  EXPECT_EQ(clock.Allow(kLongTransfer), 0u);
  EXPECT_TRUE(clock.TimedOut());
}

}  // namespace
}  // namespace comm
}  // namespace tarvixlib
