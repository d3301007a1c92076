// The language manager: chooses the language, reads its language file into
// a table indexed by text id, answers lookups, and writes the language in
// use back to the settings.
//
// Lookups take no lock: they read the current table through an atomic
// pointer. A load reads, parses and builds a new table without any lock and
// takes the manager's own lock only to swap it in; what it logs is logged
// after the lock is let go (a log line may be a slow pipe exchange).
//
// Texts handed out by GetText point into a table, so a replaced table is
// not freed at once: it is retired, and retired tables are freed only by
// ReleaseRetiredTables, which the owner calls at a point where no text of
// the manager is in use on any thread. The add-in uses texts only inside a
// scan on Outlook's thread (the progress window included), so the scan
// workflow calls it when that thread begins an outermost scan. Memory stays
// bounded even when nobody calls it: a load that would retire a table while
// kMaxRetiredTables wait already keeps the table in place. A load whose
// texts equal the current table's frees the new table, and one whose texts
// equal a retired table's puts that table back in place, so switching
// between a few languages costs no tables.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/mystream.h"
#include "foundation/mystring.h"
#include "foundation/threads.h"
#include "logging/mylog.h"
#include "mapilib/textids.h"

namespace mapilib {

using tarvixlib::CMyLog;
using tarvixlib::CMyStream;
using tarvixlib::CMyStringA;
using tarvixlib::CMyThreadSave;

// Where the language choice lives: "Language" (a string of at most 259
// bytes) under the per-user and the machine-wide product key,
// "ForceHKLMLanguage" (a 32-bit number) under the machine-wide key, and the
// system's default user-interface language.
class CLanguageSettings {
public:
  virtual ~CLanguageSettings() = default;
  // False when the value is missing, not a string, or too long.
  virtual bool ReadLanguage(bool machineWide, CMyStringA& code) = 0;
  // 0 when missing.
  virtual uint32_t ReadForceMachineLanguage() = 0;
  virtual bool WriteLanguage(bool machineWide, const char* code) = 0;
  virtual bool WriteForceMachineLanguage(uint32_t force) = 0;
  virtual uint16_t SystemUiLanguage() = 0;
};

// The Windows registry and GetSystemDefaultUILanguage (Windows only).
CLanguageSettings& SystemLanguageSettings();

// One language file's texts: index = text id, index 0 unused.
class LanguageTable {
public:
  static constexpr size_t kGrowthStep = 16;
  static constexpr size_t kInitialCapacity = kTextIdCount + 1;
  // Lines of one file reported one by one in the log, each kind on its own
  // (unknown names and lines without a text; texts refused for their
  // conversions); the ones after are counted in one entry.
  static constexpr size_t kMaxLoggedLines = 16;

  explicit LanguageTable(const char* code);
  ~LanguageTable();
  LanguageTable(const LanguageTable&) = delete;
  LanguageTable& operator=(const LanguageTable&) = delete;

  // Stores the text at id (1..656), growing the count to id + 1 with empty
  // entries; a later text for an id replaces the earlier one.
  bool Set(int id, const WChar* text);
  bool Set(int id, const WChar* text, size_t length);
  // Reads a language file (see languagefile.h) into the table: each line
  // of a known name with a text sets its id. A text whose conversions
  // differ from the built-in text's (SameConversions) sets the built-in
  // text instead, with one warning naming the id. log may be null. False
  // when the file goes on beyond kLanguageFileMaxBytes: the table is then
  // not to be used.
  bool Load(CMyStream& stream, CMyLog* log);
  // The entry, or null when id is not below the count.
  const WChar* Get(uint32_t id) const { return id < count_ ? entries_[id] : nullptr; }
  size_t Count() const { return count_; }
  const char* Code() const { return code_.GetString(); }
  bool SameTextsAs(const LanguageTable& other) const;

  // Tables alive in the process.
  static size_t LiveCount();

private:
  struct TextBlock;
  static constexpr size_t kTextBlockUnits = 8192;

  bool Grow(size_t count);
  static WChar* Store(TextBlock*& blocks, const WChar* text, size_t length);
  static void FreeBlocks(TextBlock* block);
  void Compact();

  size_t growth_ = kGrowthStep;
  size_t capacity_ = 0;
  size_t count_ = 0;
  WChar** entries_ = nullptr;
  TextBlock* blocks_ = nullptr;  // the newest first
  size_t liveUnits_ = 0;         // units of the entries' texts with terminators
  size_t deadUnits_ = 0;         // units of replaced texts still in the blocks
  CMyStringA code_;
};

// Whether a language code is 1 to LanguageManager::kMaxLanguageCode
// letters, digits, '-' or '_'.
bool IsPlainLanguageCode(const char* code);

class LanguageManager {
public:
  static constexpr size_t kLanguageValueSize = 260;
  // The longest language code a file is looked for.
  static constexpr size_t kMaxLanguageCode = 16;
  // Replaced tables kept for texts still in use, at most: with the current
  // table and the one a load builds, no more than kMaxRetiredTables + 2
  // tables are alive.
  static constexpr size_t kMaxRetiredTables = 4;

  // log may be null; settings must outlive the manager.
  LanguageManager(CMyLog* log, CLanguageSettings& settings);
  virtual ~LanguageManager();
  LanguageManager(const LanguageManager&) = delete;
  LanguageManager& operator=(const LanguageManager&) = delete;

  // filePath ends in a separator (one is added when missing).
  virtual void Initialize(const char* filePath, const char* fileNamePrefix);
  virtual CMyStringA ChooseLanguage();
  // Chooses the language and loads its file; returns the chosen code. A
  // code that is no plain code (see IsPlainLanguageCode) loads nothing. A
  // file that cannot be opened or is too long (kLanguageFileMaxBytes), or
  // whose texts would need a table to be retired while kMaxRetiredTables
  // wait for release, leaves the texts as they are and the settings
  // unwritten.
  virtual CMyStringA LoadLanguage();
  // Never null. Valid until the next ReleaseRetiredTables call (or the
  // manager's end), whatever loads happen meanwhile.
  virtual const WChar* GetText(int id) const;
  virtual void SaveLanguage(const char* code, bool force);

  // Frees the tables loads have replaced; returns how many. Call it only
  // where no text GetText handed out is still in use on any thread: the
  // scan workflow calls it when Outlook's thread begins an outermost scan.
  // It never waits for a load: while one runs on another thread it frees
  // nothing and returns 0 (a later call frees them).
  size_t ReleaseRetiredTables();
  // Replaced tables not yet freed.
  size_t RetiredTableCount() const;

  // The language of the table in place ("" before the first load).
  CMyStringA CurrentLanguage() const;
  CMyStringA FilePath() const;

private:
  // Puts a new table in place under the lock (or drops it when the current
  // or a retired one holds the same texts); false when it had to be
  // dropped because kMaxRetiredTables wait.
  bool PutInPlace(LanguageTable* table);
  // Hands what a load collected to the manager's log, after the lock.
  void ReplayLog(tarvixlib::CMyLogBuf& said);

  CMyLog* log_;
  CLanguageSettings& settings_;
  CMyStringA filePath_;
  CMyStringA fileNamePrefix_;
  std::atomic<LanguageTable*> table_{nullptr};
  // Replaced tables, oldest first; changed under loadLock_.
  LanguageTable* retired_[kMaxRetiredTables] = {};
  size_t retiredCount_ = 0;
  mutable CMyThreadSave loadLock_;
};

}  // namespace mapilib
