/*
 * Computes entry keys and keeps them in a fixed ring, where Add overwrites the oldest slot and
 * Contains scans every slot.
 */
#include "scan/keyring.h"

#include "foundation/mystream.h"

namespace mapilib {

uint32_t EntryKey(const void* entryId, size_t size) {
  if (!entryId || size == 0) return 0;
  return tarvixlib::Crc32Update(0xFFFFFFFFu, entryId, size);
}

KeyRing::KeyRing(size_t capacity)
    : capacity_(capacity ? capacity : 1), slots_(new std::atomic<uint32_t>[capacity_]) {
  for (size_t i = 0; i < capacity_; ++i) slots_[i].store(0, std::memory_order_relaxed);
}

void KeyRing::Add(uint32_t key) {
  if (key == 0) return;
  // With capacity 4, the fifth key goes to slot 0.
  size_t at = position_.fetch_add(1) % capacity_;
  slots_[at].store(key, std::memory_order_release);
}

bool KeyRing::Contains(uint32_t key) const {
  if (key == 0) return false;
  for (size_t i = 0; i < capacity_; ++i)
    if (slots_[i].load(std::memory_order_acquire) == key) return true;
  return false;
}

}  // namespace mapilib
