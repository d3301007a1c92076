/*
 * Exercises a hash table whose entries are keyed either by text or by fixed-size bytes, plus a
 * typed wrapper and an object-owning wrapper over it. The tests pin down how Init turns a request
 * into a bucket count, and that First/Next walk the buckets in index order, newest entry first
 * within a chain. They cover Put under its options and the entry limit, FindOrAdd, Delete and
 * Clear, and the keyed hash that kSecretHash switches on, with growth. Init must come before any
 * Put, and calling Init again empties the table.
 */
#include "foundation/hashtable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/asciitext.h"
#include "foundation/textconv.h"

namespace tarvixlib {
namespace {

// Collects each entry's key text in First/Next order; the order tests compare against this, so it
// only suits text-keyed tables.
std::vector<std::string> VisitKeys(const CMyHashTable& t) {
  std::vector<std::string> keys;
  for (CMyHashEntry* e = t.First(); e; e = t.Next(e)) keys.push_back(e->KeyText());
  return keys;
}

// The request is rounded down to a power of two and clamped to 16..0x2000000. For example, 1000
// gives 512, the largest power of two not above it; 31 gives 16; 0 also gives 16; 0xFFFFFFFF stops
// at 0x2000000.
TEST(HashTable, BucketCountIsLargestPowerOfTwoWithinLimits) {
  struct Case { uint32_t request, buckets; } cases[] = {
      {0, 16}, {10, 16}, {16, 16}, {31, 16}, {32, 32}, {1000, 512}, {1024, 1024},
      {0x2000000, 0x2000000}, {0xFFFFFFFFu, 0x2000000},
  };
  for (const Case& c : cases) {
    CMyHashTable t;
    ASSERT_TRUE(t.Init(c.request));
    EXPECT_EQ(t.BucketCount(), c.buckets) << "request " << c.request;
  }
}

TEST(HashTable, MimeHeadersVisitInBucketOrder) {
  CMyHashTable t;
  ASSERT_TRUE(t.Init(1024, /*exactCase=*/false));
  int a = 1, b = 2;
  ASSERT_TRUE(t.Put("Content-Type", &a, 0));
  ASSERT_TRUE(t.Put("Content-Transfer-Encoding", &b, 0));
  // These bucket indices are pinned values of the case-folding hash in 1024 buckets. Bucket 250
  // comes before 982, so the key put second is visited first.
  EXPECT_EQ(t.BucketOf("Content-Transfer-Encoding"), 250u);
  EXPECT_EQ(t.BucketOf("Content-Type"), 982u);
  EXPECT_EQ(VisitKeys(t), (std::vector<std::string>{"Content-Transfer-Encoding", "Content-Type"}));
  // Lookups ignore case, with the same folding as the hash.
  CMyHashEntry* e = t.Lookup("CONTENT-type");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Value(), &a);
}

// A case-insensitive table folds 0xE9 to 0xC9 as name folding does, so the upper-case form
// matches. An exact table matches only the identical bytes, in ASCII letters too.
TEST(HashTable, LatinOneLettersFoldInCaseInsensitiveTables) {
  CMyHashTable t;
  ASSERT_TRUE(t.Init(16, false));
  int v = 0;
  ASSERT_TRUE(t.Put("caf\xE9", &v, 0));
  EXPECT_NE(t.Lookup("CAF\xC9"), nullptr);
  CMyHashTable exact;
  ASSERT_TRUE(exact.Init(16, true));
  ASSERT_TRUE(exact.Put("caf\xE9", &v, 0));
  EXPECT_EQ(exact.Lookup("CAF\xC9"), nullptr);
  EXPECT_EQ(exact.Lookup("Caf\xE9"), nullptr);
  EXPECT_NE(exact.Lookup("caf\xE9"), nullptr);
}

// Finds two distinct text keys that share a bucket of a 16-bucket table.
std::pair<std::string, std::string> TwoKeysOfOneBucket() {
  // Pairs key0..key99 by the low four bits of HashName, the bucket of a 16-bucket table without
  // kSecretHash, which the chain-order test depends on. An empty pair means no collision was
  // found, and the caller asserts against that.
  for (int i = 0; i < 100; ++i)
    for (int j = i + 1; j < 100; ++j) {
      std::string a = "key" + std::to_string(i), b = "key" + std::to_string(j);
      if ((HashName(a.c_str()) & 15) == (HashName(b.c_str()) & 15)) return {a, b};
    }
  return {};
}

TEST(HashTable, ChainVisitsNewestFirstAndSameSizeSetKeepsPlace) {
  auto [k1, k2] = TwoKeysOfOneBucket();
  ASSERT_FALSE(k1.empty());
  CMyHashTable t;
  ASSERT_TRUE(t.Init(16));
  uint32_t v1 = 1, v2 = 2, v3 = 3;
  ASSERT_TRUE(t.Put(k1.c_str(), &v1, 4));
  ASSERT_TRUE(t.Put(k2.c_str(), &v2, 4));
  // Both keys share one chain, so the later k2 is visited first.
  EXPECT_EQ(VisitKeys(t), (std::vector<std::string>{k2, k1}));

  // Same size: overwritten in place, position kept.
  ASSERT_TRUE(t.Put(k1.c_str(), &v3, 4));
  EXPECT_EQ(VisitKeys(t), (std::vector<std::string>{k2, k1}));
  uint32_t got = 0;
  std::memcpy(&got, t.Lookup(k1.c_str())->Value(), 4);
  EXPECT_EQ(got, 3u);

  // Larger value: the entry is replaced and moves to the head of its chain.
  uint64_t big = 0x1122334455667788ull;
  // Eight bytes do not fit the four-byte value, so the old entry is replaced and the new one heads
  // the chain. The count stays 2 because the old entry is gone.
  ASSERT_TRUE(t.Put(k1.c_str(), &big, 8));
  EXPECT_EQ(VisitKeys(t), (std::vector<std::string>{k1, k2}));
  EXPECT_EQ(t.Count(), 2u);
}

TEST(HashTable, NextContinuesWithTheFollowingNonEmptyBucket) {
  CMyHashTable t;
  // Arguments are exact case, no entry limit (-1) and four-byte keys passed by address. A fixed
  // key lands in bucket value & 15, so 18 & 15 = 2 shares bucket 2 with key 2.
  ASSERT_TRUE(t.Init(16, true, -1, 4));
  for (uint32_t key : {9u, 2u, 18u, 15u}) ASSERT_TRUE(t.Put(&key, nullptr, 0));
  std::vector<uint32_t> order;
  for (CMyHashEntry* e = t.First(); e; e = t.Next(e)) {
    uint32_t k;
    std::memcpy(&k, e->KeyBytes(), 4);
    order.push_back(k);
  }
  // Buckets 2 (18 newest, then 2), 9, 15.
  EXPECT_EQ(order, (std::vector<uint32_t>{18, 2, 9, 15}));
}

TEST(HashTable, OptionsAndLimits) {
  int a = 1, b = 2, c = 3;
  {
    CMyHashTable t;
    // With a limit of 2, a third distinct key is refused with nullptr. Overwriting an existing key
    // reuses its entry and needs no free slot.
    ASSERT_TRUE(t.Init(16, true, /*maxEntries=*/2));
    ASSERT_TRUE(t.Put("a", &a, 0));
    ASSERT_TRUE(t.Put("b", &b, 0));
    EXPECT_EQ(t.Put("c", &c, 0), nullptr) << "full table";
    EXPECT_NE(t.Put("a", &c, 0), nullptr) << "replacing in place needs no room";
    EXPECT_EQ(t.Lookup("a")->Value(), &c);
  }
  {
    CMyHashTable t;
    ASSERT_TRUE(t.Init(16));
    // kKeepExisting makes Put refuse a key that is present, so the first value survives.
    t.SetOptions(CMyHashTable::kKeepExisting);
    ASSERT_TRUE(t.Put("a", &a, 0));
    EXPECT_EQ(t.Put("a", &b, 0), nullptr);
    EXPECT_EQ(t.Lookup("a")->Value(), &a);
  }
  {
    CMyHashTable t;
    ASSERT_TRUE(t.Init(16));
    // kAllowDuplicates adds a second entry under the same key. Lookup and Delete both take the
    // newest, and Delete copies the removed value (here a pointer) into out, which exposes the
    // older entry again.
    t.SetOptions(CMyHashTable::kAllowDuplicates);
    ASSERT_TRUE(t.Put("a", &a, 0));
    ASSERT_TRUE(t.Put("a", &b, 0));
    EXPECT_EQ(t.Count(), 2u);
    EXPECT_EQ(t.Lookup("a")->Value(), &b) << "newest first";
    void* out = nullptr;
    ASSERT_TRUE(t.Delete("a", &out, sizeof out));
    EXPECT_EQ(out, &b);
    EXPECT_EQ(t.Lookup("a")->Value(), &a);
  }
  {
    CMyHashTable t;
    ASSERT_TRUE(t.Init(16));
    // A null key is refused by Put and by Lookup, and deleting an absent key reports false.
    EXPECT_EQ(t.Put(nullptr, &a, 0), nullptr);
    EXPECT_EQ(t.Lookup(nullptr), nullptr);
    EXPECT_FALSE(t.Delete("missing"));
  }
}

TEST(HashTable, ReInitFreesOldContentsAndShortFixedKeysWork) {
  CMyHashTable t;
  ASSERT_TRUE(t.Init(16));
  uint64_t v = 5;
  ASSERT_TRUE(t.Put("x", &v, 8));
  // The second Init drops the old entry and switches to two-byte keys. The key 0x0102 then lands
  // in bucket 0x0102 & 31 = 2.
  ASSERT_TRUE(t.Init(32, true, -1, 2));  // two-byte keys
  EXPECT_EQ(t.Count(), 0u);
  uint16_t k = 0x0102;
  ASSERT_TRUE(t.Put(&k, &v, 8));
  EXPECT_EQ(t.BucketOf(&k), 0x0102u & 31);
  EXPECT_NE(t.Lookup(&k), nullptr);
}

TEST(HashTable, KeyedHashFoldsLikeTheCompareAndDependsOnTheKey) {
  // Without exact case, the keyed hash folds as the table's compare does, so case variants hash
  // alike, Latin-1 letters included. Exact case separates them, and changing either key word
  // changes the value.
  const CMyHashKey a{1, 2}, b{1, 3};
  EXPECT_EQ(KeyedTextHash("Content-Type", false, a), KeyedTextHash("CONTENT-type", false, a));
  EXPECT_EQ(KeyedTextHash("caf\xE9", false, a), KeyedTextHash("CAF\xC9", false, a));
  EXPECT_NE(KeyedTextHash("Content-Type", true, a), KeyedTextHash("CONTENT-type", true, a));
  EXPECT_NE(KeyedTextHash("Content-Type", false, a), KeyedTextHash("Content-Type", false, b));
  // "AP" and "B/" share the specified hash; under a key they do not.
  ASSERT_EQ(HashNameNoCase("AP"), HashNameNoCase("B/"));
  EXPECT_NE(KeyedTextHash("AP", false, a), KeyedTextHash("B/", false, a));
  // Lengths past one 8-byte word, and the empty text.
  EXPECT_NE(KeyedTextHash("abcdefgh", true, a), KeyedTextHash("abcdefgh\x01", true, a));
  // The empty text must differ from a one-byte text, and a text one byte past a full word must
  // differ from the word alone.
  EXPECT_NE(KeyedTextHash("", true, a), KeyedTextHash("\x01", true, a));
}

// Values under the key 00 01 .. 0F, as the byte-at-a-time form of the hash
// gave them before it took the text in eight-byte words: lengths around the
// word size, letters of both cases and bytes 0x7F..0xFF.
TEST(HashTable, KeyedHashKeepsItsValues) {
  // The key bytes are 00..0F; any change to the keyed hash's output breaks these pinned values.
  const CMyHashKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  struct Row {
    const char* text;
    uint32_t exact;
    uint32_t folded;
  } rows[] = {
      {"", 0xAEA3C584u, 0xAEA3C584u},
      {"a", 0x644CF59Cu, 0xE1398A5Cu},
      {"Ab", 0x0131201Bu, 0x7BD6DAA2u},
      {"R_TEXT", 0x1402E73Fu, 0x1402E73Fu},
      {"SIGID:x", 0xF4780D5Cu, 0xAE165065u},
      {"abcdefgh", 0x3C3126ACu, 0x931815B5u},
      {"Content-Type", 0xD22322C6u, 0xD5D42341u},
      {"abcdefghijklmnop", 0xDEA68204u, 0xD706D147u},
      {"abcdefghijklmnopq", 0x58665C85u, 0x0D5B4477u},
      {"caf\xE9 \x7F\x80\xDF\xFF", 0xF88F923Eu, 0xFB4BAC4Cu},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(KeyedTextHash(row.text, true, key), row.exact) << row.text;
    EXPECT_EQ(KeyedTextHash(row.text, false, key), row.folded) << row.text;
  }
  // Without exactCase every byte hashes as its folded form, wherever it
  // stands in a word.
  for (int b = 1; b < 256; ++b) {
    // Positions 0 and 7 are the ends of the first eight-byte word, 8 starts the second, and 12
    // lies in the five-byte tail of the 13-byte text. Byte 0 is skipped because it would end the C
    // string early.
    for (size_t at : {0u, 7u, 8u, 12u}) {
      std::string text(13, 'q');
      text[at] = static_cast<char>(b);
      std::string folded = text;
      for (char& c : folded) c = static_cast<char>(FoldNameByte(static_cast<unsigned char>(c)));
      ASSERT_EQ(KeyedTextHash(text.c_str(), false, key), KeyedTextHash(folded.c_str(), true, key))
          << b << " at " << at;
    }
  }
}

TEST(HashTable, FindOrAddAddsOnceAndHonoursTheLimits) {
  CMyHashTable t;
  // Arguments are case-insensitive with at most three entries; growth and the keyed hash are
  // switched on as well.
  ASSERT_TRUE(t.Init(16, /*exactCase=*/false, /*maxEntries=*/3));
  t.SetOptions(CMyHashTable::kGrow | CMyHashTable::kSecretHash);
  bool added = true;
  // A null key yields nullptr and sets added to false.
  EXPECT_EQ(t.FindOrAdd(nullptr, &added), nullptr);
  EXPECT_FALSE(added);
  CMyHashEntry* e = t.FindOrAdd("Name", &added);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(added);
  EXPECT_EQ(e->Value(), nullptr) << "a new entry holds the null pointer";
  EXPECT_STREQ(e->KeyText(), "Name");
  int value = 1;
  // The value is set straight through the entry; every later find, in any case, returns this same
  // entry.
  e->value = &value;
  EXPECT_EQ(t.FindOrAdd("NAME", &added), e) << "found again, in any letter case";
  EXPECT_FALSE(added);
  EXPECT_EQ(t.Lookup("name"), e);
  EXPECT_EQ(t.Lookup("name")->Value(), &value);
  ASSERT_NE(t.FindOrAdd("b", &added), nullptr);
  ASSERT_NE(t.FindOrAdd("c", &added), nullptr);
  EXPECT_EQ(t.Count(), 3u);
  // With three entries held, a new key is refused with added false. "C" still finds the existing
  // "c", since the table folds case.
  EXPECT_EQ(t.FindOrAdd("d", &added), nullptr) << "the table is full";
  EXPECT_FALSE(added);
  EXPECT_NE(t.FindOrAdd("C", &added), nullptr) << "a present key is still found";
  EXPECT_EQ(t.Count(), 3u);
  EXPECT_TRUE(t.Delete("b"));
  EXPECT_EQ(t.Lookup("b"), nullptr);
  EXPECT_EQ(t.Lookup("name"), e);
  // Once emptied, the table answers without an entry left to match.
  t.Clear();
  // After Clear nothing matches, and a Delete finds nothing to remove.
  EXPECT_EQ(t.Lookup("name"), nullptr);
  EXPECT_FALSE(t.Delete("name"));
}

TEST(HashTable, FindOrAddGrowsLikePut) {
  CMyHashTable t;
  ASSERT_TRUE(t.Init(16, /*exactCase=*/false));
  t.SetOptions(CMyHashTable::kGrow | CMyHashTable::kSecretHash);
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    keys.push_back("key" + std::to_string(i));
    bool added = false;
    ASSERT_NE(t.FindOrAdd(keys.back().c_str(), &added), nullptr);
    ASSERT_TRUE(added);
  }
  // Buckets double whenever entries outnumber them. Entry 257 exceeds 256 buckets, so 300 keys end
  // at 512.
  EXPECT_EQ(t.BucketCount(), 512u);
  for (const std::string& k : keys) {
    bool added = true;
    CMyHashEntry* e = t.FindOrAdd(k.c_str(), &added);
    ASSERT_NE(e, nullptr) << k;
    EXPECT_FALSE(added) << k;
    EXPECT_STREQ(e->KeyText(), k.c_str());
  }
  EXPECT_EQ(t.Count(), 300u);
}

TEST(HashTable, GrowingSecretHashTableKeepsChainsShort) {
  CMyHashTable t;
  ASSERT_TRUE(t.Init(16, /*exactCase=*/false));
  t.SetOptions(CMyHashTable::kGrow | CMyHashTable::kSecretHash);
  // No bucket array exists until the first insert, so there is no chain to measure.
  EXPECT_EQ(t.LongestChain(), 0u) << "no bucket array before the first insert";
  // 1024 keys of one HashNameNoCase value ("AP" and "B/" hash alike).
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < 1024; ++i) {
    std::string k;
    // Each key is ten pieces of "AP" or "B/", chosen by the bits of i. That gives 1024 distinct
    // 20-byte keys sharing one HashNameNoCase value, which the keyed hash must spread.
    for (int bit = 0; bit < 10; ++bit) k += (i >> bit) & 1 ? "B/" : "AP";
    keys.push_back(k);
    ASSERT_TRUE(t.Put(k.c_str(), nullptr, 0));
  }
  EXPECT_EQ(t.Count(), 1024u);
  EXPECT_EQ(t.BucketCount(), 1024u) << "doubled whenever the entries outnumbered the buckets";
  EXPECT_LE(t.LongestChain(), 12u);
  for (const std::string& k : keys) ASSERT_NE(t.Lookup(k.c_str()), nullptr) << k;
  EXPECT_EQ(VisitKeys(t).size(), 1024u);
  // Switching back to the specified hash rehashes what is held.
  t.SetOptions(0);
  // Without kSecretHash all 1024 keys fall into one chain, yet Delete still finds each one.
  EXPECT_EQ(t.LongestChain(), 1024u);
  for (const std::string& k : keys) ASSERT_TRUE(t.Delete(k.c_str())) << k;
  EXPECT_EQ(t.Count(), 0u);
}

TEST(HashTableT, InsertSetGetTakeRemove) {
  // The typed wrapper starts from a request of 64 buckets with exact case. Insert refuses a
  // present key, Set inserts or overwrites, and Take returns the value and removes the entry.
  CMyHashTableT<const char*, uint32_t> t(64);
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_TRUE(t.Insert("alpha", 1));
  EXPECT_FALSE(t.Insert("alpha", 2)) << "present key";
  uint32_t v = 0;
  ASSERT_TRUE(t.Get("alpha", &v));
  EXPECT_EQ(v, 1u);
  EXPECT_TRUE(t.Set("alpha", 7));
  EXPECT_TRUE(t.Set("beta", 8));
  ASSERT_TRUE(t.Get("alpha", &v));
  EXPECT_EQ(v, 7u);
  EXPECT_FALSE(t.Insert(nullptr, 1));
  EXPECT_FALSE(t.Set(nullptr, 1));
  EXPECT_FALSE(t.Contains(nullptr));
  EXPECT_FALSE(t.Get("ALPHA", &v)) << "exact case by default";
  ASSERT_TRUE(t.Take("beta", &v));
  EXPECT_EQ(v, 8u);
  EXPECT_FALSE(t.Contains("beta"));
  EXPECT_TRUE(t.Remove("alpha"));
  EXPECT_FALSE(t.Remove("alpha"));
  EXPECT_TRUE(t.IsEmpty());

  // This table folds case, and a 64-bit value comes back whole.
  CMyHashTableT<const char*, uint64_t> wide(16, /*exactCase=*/false);
  ASSERT_TRUE(wide.Set("Big", 0x123456789ABCDEFull));
  uint64_t w = 0;
  ASSERT_TRUE(wide.Get("bIG", &w));
  EXPECT_EQ(w, 0x123456789ABCDEFull);
}

// Counts live instances through a shared counter, so the test can see which objects a table
// deletes.
struct Counted {
  explicit Counted(int* live) : live(live) { ++*live; }
  ~Counted() { --*live; }
  int* live;
};

TEST(ObjectHashTable, OwningTableDeletesWhatItDrops) {
  int live = 0;
  {
    // An owning table deletes the object it replaces on Set, and deletes on Remove, on Clear and
    // on destruction. Take hands the object to the caller, who must delete it.
    CMyObjectHashTableT<const char*, Counted> t(16);
    ASSERT_TRUE(t.Set("a", new Counted(&live)));
    ASSERT_TRUE(t.Set("a", new Counted(&live)));  // the first object is deleted
    EXPECT_EQ(live, 1);
    ASSERT_TRUE(t.Set("b", new Counted(&live)));
    ASSERT_TRUE(t.Set("c", new Counted(&live)));
    EXPECT_TRUE(t.Remove("b"));
    EXPECT_EQ(live, 2);
    Counted* taken = nullptr;
    ASSERT_TRUE(t.Take("c", &taken));
    EXPECT_EQ(live, 2) << "Take hands the object over";
    delete taken;
    t.Clear();
    EXPECT_EQ(live, 0);
    ASSERT_TRUE(t.Set("d", new Counted(&live)));
  }
  EXPECT_EQ(live, 0) << "destruction deletes the rest";

  Counted keep(&live);
  {
    // With owned false the table never deletes, so the stack object keep stays alive; it is the
    // one count left.
    CMyObjectHashTableT<const char*, Counted> borrowed(16, true, /*owned=*/false);
    ASSERT_TRUE(borrowed.Set("k", &keep));
  }
  EXPECT_EQ(live, 1);
}

}  // namespace
}  // namespace tarvixlib
