// The memory of recently handled messages: each message is known by its
// entry key (a 32-bit digest of its entry identifier), kept in fixed rings
// that forget their oldest keys. Platform-neutral.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mapilib {

// The CRC-32 register over the entry identifier's bytes, started from all
// ones and not inverted (the complement of the standard CRC-32). An empty
// identifier gives 0: no key.
uint32_t EntryKey(const void* entryId, size_t size);

// A fixed ring of keys. Add stores at the write position and advances it
// atomically, wrapping to slot 0, so the oldest key is overwritten first.
// Key 0 is never stored or found. Writers are serialized by the caller
// (the scan lock); Contains may run beside them.
class KeyRing {
public:
  explicit KeyRing(size_t capacity);
  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;

  void Add(uint32_t key);
  bool Contains(uint32_t key) const;
  size_t Capacity() const { return capacity_; }

private:
  size_t capacity_;
  std::unique_ptr<std::atomic<uint32_t>[]> slots_;
  std::atomic<size_t> position_{0};
};

}  // namespace mapilib
