/*
 * Implements the chained hash table declared in the header, plus a keyed text hash whose key is
 * drawn once per process. Put, FindOrAdd and Delete hash the key once and pass that value to Find,
 * Insert and UnlinkFrom, which all work on the chain at hash AND mask_. The bucket array is made
 * by Rehash on the first insert; until then mask_ only records the size Init chose. Entries are
 * single allocations (header, key area, copied value) that are freed whole.
 */
#include "foundation/hashtable.h"

#include <cstdlib>

#include "foundation/asciitext.h"
#include "foundation/byteorder.h"
#include "foundation/platform.h"
#include "foundation/textconv.h"

namespace tarvixlib {

namespace {

uint32_t RoundedTextArea(size_t length) {
  // Room for the text and its terminator, rounded up to a multiple of 4: length 5 gives (5+1+3)&~3
  // = 8, and length 3 gives 4.
  return static_cast<uint32_t>((length + 1 + 3) & ~static_cast<size_t>(3));
}

// bits must lie in 1..63, because a shift by 64 is undefined; the callers use 13, 16, 17, 21 and
// 32.
inline uint64_t Rotl(uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13) ^ v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = Rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = Rotl(v1, 17) ^ v2;
    v2 = Rotl(v2, 32);
  }
  void Take(uint64_t m) {
    v3 ^= m;
    Round();
    v0 ^= m;
  }
};

// Called only through ProcessHashKey, so whichever source fills the key, it is filled once.
CMyHashKey DrawKey() {
  CMyHashKey key{0, 0};
  if (platform::RandomBytes(&key, sizeof key)) return key;
  // No random source: what an outsider cannot see is still better than a
  // constant.
  int local = 0;
  key.k0 = reinterpret_cast<uintptr_t>(&local) ^ (platform::TickCountMs() << 20);
  key.k1 = reinterpret_cast<uintptr_t>(&key) * 0x9E3779B97F4A7C15ull ^ platform::CurrentThreadId();
  return key;
}

}  // namespace

const CMyHashKey& ProcessHashKey() {
  // A function-local static: it is drawn on the first call, with thread-safe initialisation, and
  // then shared by every table in the process.
  static const CMyHashKey key = DrawKey();
  return key;
}

// The text is taken in little-endian words of eight bytes, the last word
// holding the remaining bytes and the length in its top byte.
uint32_t KeyedTextHash(const char* text, bool exactCase, const CMyHashKey& key) {
  // The state starts from four fixed words mixed with the two key halves.
  SipState s{0x736f6d6570736575ull ^ key.k0, 0x646f72616e646f6dull ^ key.k1,
             0x6c7967656e657261ull ^ key.k0, 0x7465646279746573ull ^ key.k1};
  size_t length = std::strlen(text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  // The end of the last full word: a length of 13 takes one word in the loop and leaves 5 bytes
  // for the last word.
  const uint8_t* end = bytes + (length & ~static_cast<size_t>(7));
  for (; bytes != end; bytes += 8) {
    uint64_t m = LoadLe64(bytes);
    s.Take(exactCase ? m : FoldNameWord(m));
  }
  uint8_t last[8] = {};
  std::memcpy(last, bytes, length & 7);
  uint64_t m = LoadLe64(last);
  // The shift keeps only the low 8 bits of the length, so length 300 contributes 44.
  s.Take((exactCase ? m : FoldNameWord(m)) | static_cast<uint64_t>(length) << 56);
  // Finalisation: one constant is mixed into v2, then three more rounds.
  s.v2 ^= 0xff;
  s.Round();
  s.Round();
  s.Round();
  uint64_t h = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The 64-bit result is folded to 32 bits by XOR of its halves.
  return static_cast<uint32_t>(h ^ (h >> 32));
}

CMyHashTable::~CMyHashTable() {
  Clear();
  std::free(buckets_);
}

bool CMyHashTable::Init(uint32_t requestedBuckets, bool exactCase, int64_t maxEntries,
                        int keyLength) {
  Clear();
  std::free(buckets_);
  buckets_ = nullptr;
  mask_ = 0;

  uint32_t count = kMinBuckets;
  while (count < kMaxBuckets && count * 2 <= requestedBuckets) count *= 2;
  mask_ = count - 1;  // the array itself comes with the first insert
  exactCase_ = exactCase;
  maxEntries_ = maxEntries;
  // Any negative length means zero-terminated text keys.
  keyLength_ = keyLength < 0 ? -1 : keyLength;
  return true;
}

void CMyHashTable::SetOptions(uint32_t options) {
  // The hash changes only when kSecretHash flips, and with no entries there is nothing to move.
  bool rehash = count_ && ((options ^ options_) & kSecretHash);
  options_ = options;
  // Without memory for a new array the entries are put back into the
  // same one, under the new hash.
  if (rehash && !Rehash(mask_ + 1)) {
    // All entries are detached into one list before any is placed again. Placing them while
    // walking the buckets could move an entry into a later bucket, where it would be visited
    // twice.
    CMyHashEntry* all = nullptr;
    for (uint32_t i = 0; i <= mask_; ++i) {
      while (CMyHashEntry* e = buckets_[i]) {
        buckets_[i] = e->next;
        e->next = all;
        all = e;
      }
    }
    while (CMyHashEntry* e = all) {
      all = e->next;
      CMyHashEntry*& head = buckets_[Hash(e->KeyBytes()) & mask_];
      e->next = head;
      head = e;
    }
  }
}

// count must be a power of two for mask to work. Each entry is pushed onto its new chain's head,
// so entries that stay together come out in reverse order.
bool CMyHashTable::Rehash(uint32_t count) {
  auto** grown = static_cast<CMyHashEntry**>(std::calloc(count, sizeof(CMyHashEntry*)));
  if (!grown) return false;
  uint32_t mask = count - 1;
  if (buckets_) {
    for (uint32_t i = 0; i <= mask_; ++i) {
      for (CMyHashEntry* e = buckets_[i]; e;) {
        CMyHashEntry* next = e->next;
        CMyHashEntry*& head = grown[Hash(e->KeyBytes()) & mask];
        e->next = head;
        head = e;
        e = next;
      }
    }
  }
  std::free(buckets_);
  buckets_ = grown;
  mask_ = mask;
  return true;
}

size_t CMyHashTable::LongestChain() const {
  size_t longest = 0;
  if (!buckets_) return 0;
  for (uint32_t i = 0; i <= mask_; ++i) {
    size_t length = 0;
    for (CMyHashEntry* e = buckets_[i]; e; e = e->next) ++length;
    if (length > longest) longest = length;
  }
  return longest;
}

uint32_t CMyHashTable::Hash(const void* key) const {
  if (keyLength_ < 0) {
    const char* text = static_cast<const char*>(key);
    if (options_ & kSecretHash) return KeyedTextHash(text, exactCase_, ProcessHashKey());
    return exactCase_ ? HashName(text) : HashNameNoCase(text);
  }
  // Up to the first 4 key bytes, copied into a zeroed word: a 2-byte key leaves the upper bytes
  // zero.
  uint32_t word = 0;
  std::memcpy(&word, key, keyLength_ < 4 ? static_cast<size_t>(keyLength_) : 4u);
  return word;
}

bool CMyHashTable::KeyEquals(const CMyHashEntry* entry, const void* key) const {
  if (keyLength_ >= 0) return std::memcmp(entry->KeyBytes(), key, keyLength_) == 0;
  const char* text = static_cast<const char*>(key);
  return exactCase_ ? std::strcmp(entry->KeyText(), text) == 0
                    : TextEqualsNoCase(entry->KeyText(), text);
}

// Nothing is hashed while the table is empty.
CMyHashEntry* CMyHashTable::Lookup(const void* key) const {
  // Also keeps Find from reading a bucket array that has not been made yet.
  if (!buckets_ || !key || !count_) return nullptr;
  return Find(key, Hash(key));
}

CMyHashEntry* CMyHashTable::Find(const void* key, uint32_t hash) const {
  for (CMyHashEntry* e = buckets_[hash & mask_]; e; e = e->next) {
    if (KeyEquals(e, key)) return e;
  }
  return nullptr;
}

void CMyHashTable::UnlinkFrom(uint32_t hash, CMyHashEntry* entry) {
  // link holds the address of the pointer to the current entry, so unlinking the head and
  // unlinking from the middle are the same step. count_ drops only when the entry is found.
  for (CMyHashEntry** link = &buckets_[hash & mask_]; *link; link = &(*link)->next) {
    if (*link == entry) {
      *link = entry->next;
      --count_;
      return;
    }
  }
}

// A present key keeps its entry (and so its place in the visiting order)
// when the stored value area is large enough for the new value; otherwise
// the old entry is dropped and a new one goes to the head of the chain.
// The key is hashed once.
CMyHashEntry* CMyHashTable::Put(const void* key, const void* value, uint32_t valueSize) {
  // The first insert makes the array at the size Init recorded.
  if (!key || (!buckets_ && !Rehash(mask_ + 1))) return nullptr;
  uint32_t hash = Hash(key);
  if (!(options_ & kAllowDuplicates) && count_) {
    if (CMyHashEntry* e = Find(key, hash)) {
      if (options_ & kKeepExisting) return nullptr;
      // The old value area is reused only when it is large enough. value is pointed back behind
      // the key because a size-0 entry held the caller's pointer there. Replacing an 8-byte value
      // with a 4-byte one leaves valueSize 4, so a later 8-byte value no longer fits.
      if (e->valueSize >= valueSize) {
        if (valueSize == 0) {
          e->value = const_cast<void*>(value);
        } else {
          e->value = const_cast<char*>(reinterpret_cast<const char*>(e + 1)) + e->keySize;
          std::memcpy(e->value, value, valueSize);
        }
        e->valueSize = valueSize;
        return e;
      }
      // Unlinking first lowers count_, so a table at maxEntries still accepts a replacement.
      UnlinkFrom(hash, e);
      std::free(e);
    }
  }
  return Insert(key, hash, value, valueSize);
}

CMyHashEntry* CMyHashTable::FindOrAdd(const void* key, bool* added) {
  *added = false;
  // Looks the key up whatever the options, so kAllowDuplicates and kKeepExisting do not apply
  // here.
  if (!key || (!buckets_ && !Rehash(mask_ + 1))) return nullptr;
  uint32_t hash = Hash(key);
  if (count_) {
    if (CMyHashEntry* e = Find(key, hash)) return e;
  }
  CMyHashEntry* e = Insert(key, hash, nullptr, 0);
  *added = e != nullptr;
  return e;
}

CMyHashEntry* CMyHashTable::Insert(const void* key, uint32_t hash, const void* value,
                                   uint32_t valueSize) {
  if (maxEntries_ >= 0 && static_cast<int64_t>(count_) >= maxEntries_) return nullptr;

  size_t length = keyLength_ >= 0 ? 0 : std::strlen(static_cast<const char*>(key));
  uint32_t keySize =
      keyLength_ >= 0 ? static_cast<uint32_t>(keyLength_) : RoundedTextArea(length);
  // One block holds the header, the key area and the value copy, so a single free releases them
  // all.
  auto* e = static_cast<CMyHashEntry*>(std::malloc(sizeof(CMyHashEntry) + keySize + valueSize));
  if (!e) return nullptr;
  char* keyArea = reinterpret_cast<char*>(e + 1);
  if (keyLength_ >= 0) {
    std::memcpy(keyArea, key, keySize);
  } else {
    std::memcpy(keyArea, key, length);
    // The zero bytes form the terminator and fill the rounding.
    std::memset(keyArea + length, 0, keySize - length);
  }
  e->keySize = keySize;
  e->valueSize = valueSize;
  if (valueSize == 0) {
    e->value = const_cast<void*>(value);
  } else {
    e->value = keyArea + keySize;
    std::memcpy(e->value, value, valueSize);
  }
  CMyHashEntry*& head = buckets_[hash & mask_];
  e->next = head;
  head = e;
  ++count_;
  // A failed growth keeps the table as it is: only longer chains.
  if ((options_ & kGrow) && count_ > mask_ + 1u && mask_ + 1u < kMaxBuckets) Rehash((mask_ + 1u) * 2);
  return e;
}

bool CMyHashTable::Delete(const void* key, void* valueOut, size_t outSize) {
  if (!buckets_ || !key || !count_) return false;
  uint32_t hash = Hash(key);
  CMyHashEntry* e = Find(key, hash);
  if (!e) return false;
  if (valueOut) {
    if (e->valueSize == 0) {
      // A stored pointer is handed out only when outSize can hold all of it; otherwise nothing is
      // written.
      if (outSize >= sizeof(void*)) std::memcpy(valueOut, &e->value, sizeof(void*));
    } else {
      std::memcpy(valueOut, e->value, outSize < e->valueSize ? outSize : e->valueSize);
    }
  }
  UnlinkFrom(hash, e);
  std::free(e);
  return true;
}

void CMyHashTable::Clear() {
  // The bucket array and mask_ stay for the next insert.
  if (!buckets_ || !count_) return;
  for (uint32_t i = 0; i <= mask_; ++i) {
    CMyHashEntry* e = buckets_[i];
    while (e) {
      CMyHashEntry* next = e->next;
      std::free(e);
      e = next;
    }
    buckets_[i] = nullptr;
  }
  count_ = 0;
}

CMyHashEntry* CMyHashTable::First() const {
  if (!buckets_) return nullptr;
  for (uint32_t i = 0; i <= mask_; ++i) {
    if (buckets_[i]) return buckets_[i];
  }
  return nullptr;
}

CMyHashEntry* CMyHashTable::Next(const CMyHashEntry* entry) const {
  if (!entry) return nullptr;
  if (entry->next) return entry->next;
  // The entry's bucket is found again from its key, so the hash options and bucket count must not
  // change during a walk.
  for (uint32_t i = (Hash(entry->KeyBytes()) & mask_) + 1; i <= mask_; ++i) {
    if (buckets_[i]) return buckets_[i];
  }
  return nullptr;
}

}  // namespace tarvixlib
