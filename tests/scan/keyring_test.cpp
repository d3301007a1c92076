// The memory of handled messages: entry keys and the rings that forget
// their oldest keys.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "scan/keyring.h"

namespace mapilib {
namespace {

TEST(EntryKey, IsTheComplementOfTheStandardCrc32) {
  struct Case {
    std::string id;
    uint32_t key;
  } cases[] = {
      {"", 0},                                  // no identifier: no key
      {"123456789", ~0xCBF43926u},              // the standard check value
      {"a", ~0xE8B7BE43u},
      {std::string("\0\0\0\0", 4), ~0x2144DF1Cu},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryKey(c.id.data(), c.id.size()), c.key) << c.id;
  EXPECT_EQ(EntryKey(nullptr, 5), 0u);
}

TEST(KeyRing, ForgetsTheOldestKeyFirstAndNeverKeepsZero) {
  KeyRing ring(3);
  for (uint32_t key : {11u, 12u, 13u}) ring.Add(key);
  ring.Add(0);  // no key: takes no slot, so the oldest key stays
  EXPECT_FALSE(ring.Contains(0));
  for (uint32_t key : {11u, 12u, 13u}) EXPECT_TRUE(ring.Contains(key)) << key;
  ring.Add(14);  // overwrites slot 0: the oldest
  EXPECT_FALSE(ring.Contains(11));
  EXPECT_TRUE(ring.Contains(12));
  EXPECT_TRUE(ring.Contains(14));
  ring.Add(15);
  ring.Add(16);
  EXPECT_FALSE(ring.Contains(12));
  EXPECT_FALSE(ring.Contains(13));
  for (uint32_t key : {14u, 15u, 16u}) EXPECT_TRUE(ring.Contains(key)) << key;
  EXPECT_FALSE(ring.Contains(0)) << "empty slots hold 0 but 0 is no key";
}

TEST(KeyRing, ConcurrentWritersEachGetTheirOwnSlot) {
  KeyRing ring(4000);
  std::vector<std::thread> writers;
  for (uint32_t t = 0; t < 4; ++t)
    writers.emplace_back([&ring, t] {
      for (uint32_t i = 1; i <= 1000; ++i) ring.Add(t * 1000 + i);
    });
  for (std::thread& w : writers) w.join();
  for (uint32_t key = 1; key <= 4000; ++key) ASSERT_TRUE(ring.Contains(key)) << key;
}

}  // namespace
}  // namespace mapilib
