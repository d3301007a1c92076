#include "mapilib/languagemanager.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/mystream.h"
#include "mapilib/languagefile.h"

namespace mapilib {

using tarvixlib::CMyStreamFile;
using tarvixlib::CMyStringW;
using tarvixlib::CMySynchronizedBlock;
using tarvixlib::kLogAlert;
using tarvixlib::kLogDebug;
using tarvixlib::kLogWarn;
namespace platform = tarvixlib::platform;

namespace {

const WChar kEmptyText[1] = {0};

std::atomic<size_t> liveTables{0};

size_t TextLength(const WChar* text) {
  size_t length = 0;
  while (text[length]) ++length;
  return length;
}

bool TextsEqual(const WChar* a, const WChar* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// The conversions of every built-in text, listed once per process: each
// line of each file is checked against those of its id. Whether a text
// reads nothing is kept apart, in a byte per id: most lines need no more.
struct BuiltInConversions {
  bool none[kTextIdCount + 1];
  TextConversionList lists[kTextIdCount + 1];

  BuiltInConversions() {
    for (int id = 1; id <= kTextIdCount; ++id) {
      lists[id] = TextConversionList(BuiltInText(id));
      none[id] = lists[id].count == 0;
    }
  }
};

const BuiltInConversions& TheBuiltInConversions() {
  static const BuiltInConversions conversions;
  return conversions;
}

// The system's user-interface language as a language code, null when it is
// none of the product's languages.
const char* CodeOfUiLanguage(uint16_t langId) {
  unsigned primary = langId & 0x3FF;
  unsigned sub = langId >> 10;
  switch (primary) {
    case 5: return "cs";
    case 7: return "de";
    case 9: return "en";
    case 10: return "es";
    case 12: return "fr";
    case 16: return "it";
    case 25: return "ru";
    case 26: return sub == 1 || sub == 4 ? "hr" : "sr";
    case 31: return "tr";
    case 36: return "sl";
    case 41: return "fa";
    default: return nullptr;
  }
}

}  // namespace

// ---- LanguageTable ----

// Texts live in blocks of at least kTextBlockUnits units, one after the
// other: a table of a few hundred texts takes a handful of allocations.
struct LanguageTable::TextBlock {
  TextBlock* next;
  size_t capacity;  // units
  size_t used;
  WChar* Data() { return reinterpret_cast<WChar*>(this + 1); }
};

LanguageTable::LanguageTable(const char* code) : code_(code) {
  ++liveTables;
  Grow(0);
}

LanguageTable::~LanguageTable() {
  FreeBlocks(blocks_);
  std::free(entries_);
  --liveTables;
}

size_t LanguageTable::LiveCount() { return liveTables.load(); }

void LanguageTable::FreeBlocks(TextBlock* block) {
  while (block) {
    TextBlock* next = block->next;
    std::free(block);
    block = next;
  }
}

inline WChar* LanguageTable::Store(TextBlock*& blocks, const WChar* text, size_t length) {
  TextBlock* block = blocks;
  if (__builtin_expect(!block || block->capacity - block->used <= length, 0)) {
    size_t capacity = length + 1 > kTextBlockUnits ? length + 1 : kTextBlockUnits;
    block = static_cast<TextBlock*>(std::malloc(sizeof(TextBlock) + capacity * sizeof(WChar)));
    if (!block) return nullptr;
    block->next = blocks;
    block->capacity = capacity;
    block->used = 0;
    blocks = block;
  }
  WChar* copy = block->Data() + block->used;
  std::memcpy(copy, text, length * sizeof(WChar));
  copy[length] = 0;
  block->used += length + 1;
  return copy;
}

// Copies the texts in place into new blocks and frees the old ones, with
// the texts replaced meanwhile; on a shortage of memory all stays as it was.
void LanguageTable::Compact() {
  TextBlock* blocks = nullptr;
  WChar** copies = static_cast<WChar**>(std::malloc(count_ * sizeof(WChar*)));
  bool ok = copies != nullptr;
  for (size_t i = 0; ok && i < count_; ++i) {
    copies[i] = entries_[i];
    if (entries_[i] != kEmptyText)
      ok = (copies[i] = Store(blocks, entries_[i], TextLength(entries_[i]))) != nullptr;
  }
  if (ok) {
    std::memcpy(entries_, copies, count_ * sizeof(WChar*));
    FreeBlocks(blocks_);
    blocks_ = blocks;
    deadUnits_ = 0;
  } else {
    FreeBlocks(blocks);
  }
  std::free(copies);
}

bool LanguageTable::Grow(size_t count) {
  if (count > capacity_ || !entries_) {
    size_t capacity = capacity_ ? capacity_ : kInitialCapacity;
    while (capacity < count) capacity += growth_;
    auto* entries = static_cast<WChar**>(std::realloc(entries_, capacity * sizeof(WChar*)));
    if (!entries) return false;
    entries_ = entries;
    capacity_ = capacity;
  }
  for (; count_ < count; ++count_) entries_[count_] = const_cast<WChar*>(kEmptyText);
  return true;
}

bool LanguageTable::Set(int id, const WChar* text) { return Set(id, text, TextLength(text)); }

bool LanguageTable::Set(int id, const WChar* text, size_t length) {
  if (id < 1 || id > kTextIdCount) return false;
  if (static_cast<size_t>(id) >= count_ && !Grow(static_cast<size_t>(id) + 1)) return false;
  WChar* copy = length ? Store(blocks_, text, length) : const_cast<WChar*>(kEmptyText);
  if (!copy) return false;
  if (entries_[id] != kEmptyText) {
    size_t old = TextLength(entries_[id]) + 1;
    liveUnits_ -= old;
    deadUnits_ += old;
  }
  if (length) liveUnits_ += length + 1;
  entries_[id] = copy;
  // A file that sets its ids again and again leaves replaced texts behind:
  // they may take no more room than the live ones and one block.
  if (deadUnits_ > liveUnits_ + kTextBlockUnits) Compact();
  return true;
}

bool LanguageTable::Load(CMyStream& stream, CMyLog* log) {
  CLanguageFileReader reader(stream);
  LanguageLine line;
  const BuiltInConversions& builtIn = TheBuiltInConversions();
  bool warned[kTextIdCount + 1] = {};
  size_t skipped = 0, refused = 0;
  while (reader.NextLine(line)) {
    if (line.kind == LanguageLineKind::kComment || line.kind == LanguageLineKind::kNoTokens)
      continue;
    int id = TextIdOfName(line.name, line.nameLength);
    if (id < 1 || id > kTextIdCount) {
      if (log && ++skipped <= kMaxLoggedLines) log->Log(kLogDebug, "Invalid Id %S", line.name);
      continue;
    }
    if (line.kind == LanguageLineKind::kNameOnly) {
      if (log && ++skipped <= kMaxLoggedLines)
        log->Log(kLogDebug, "Error finding string separator in entry %d", id);
      continue;
    }
    // The scan formats texts with the arguments of their id: a text that
    // reads others would print garbage or crash Outlook. One without a "%"
    // reads none.
    bool same = line.percent ? SameConversions(line.text, line.textLength, builtIn.lists[id])
                             : builtIn.none[id];
    if (!same) {
      if (log && !warned[id] && ++refused <= kMaxLoggedLines)
        log->Log(kLogWarn,
                 "Language text %s (%d) does not take the arguments of the built-in text, "
                 "which is used instead",
                 TextIdName(id), id);
      warned[id] = true;
      Set(id, BuiltInText(id));
      continue;
    }
    Set(id, line.text, line.textLength);
  }
  if (log && skipped > kMaxLoggedLines)
    log->Log(kLogDebug, "%u further lines skipped", static_cast<unsigned>(skipped - kMaxLoggedLines));
  if (log && refused > kMaxLoggedLines)
    log->Log(kLogWarn, "%u further language texts do not take the arguments of their built-in texts",
             static_cast<unsigned>(refused - kMaxLoggedLines));
  return !reader.TooLong();
}

bool LanguageTable::SameTextsAs(const LanguageTable& other) const {
  if (count_ != other.count_ || std::strcmp(Code(), other.Code()) != 0) return false;
  for (size_t i = 1; i < count_; ++i)
    if (!TextsEqual(entries_[i], other.entries_[i])) return false;
  return true;
}

// ---- LanguageManager ----

LanguageManager::LanguageManager(CMyLog* log, CLanguageSettings& settings)
    : log_(log), settings_(settings), filePath_("..\\image\\"), fileNamePrefix_("omlang.") {}

LanguageManager::~LanguageManager() {
  delete table_.exchange(nullptr);
  for (size_t i = 0; i < retiredCount_; ++i) delete retired_[i];
}

void LanguageManager::Initialize(const char* filePath, const char* fileNamePrefix) {
  CMyStringA path(filePath);
  size_t length = path.GetLength();
  if (length > 0 && path[length - 1] != '\\' && path[length - 1] != '/') path.Append("\\");
  {
    CMySynchronizedBlock<CMyThreadSave> hold(loadLock_);
    filePath_ = path;
    fileNamePrefix_.Assign(fileNamePrefix);
  }
  // Logged after the lock: a log line may be a pipe exchange.
  if (log_)
    log_->Log(kLogDebug, "Initialize LanguageManager filePath=%s, fileNamePrefix=%s",
              path.GetString(), fileNamePrefix);
}

CMyStringA LanguageManager::ChooseLanguage() {
  CMyStringA code;
  if (settings_.ReadLanguage(true, code) && settings_.ReadForceMachineLanguage() != 0)
    return code;
  if (settings_.ReadLanguage(false, code)) return code;
  if (const char* system = CodeOfUiLanguage(settings_.SystemUiLanguage())) return system;
  return "en";
}

// A language code is a short word of letters, digits, '-' and '_': it
// becomes part of a file name, and the registry value it comes from may be
// written by another program (a path in it would lead anywhere).
bool IsPlainLanguageCode(const char* code) {
  size_t n = 0;
  for (; code && code[n]; ++n) {
    char c = code[n];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    if (!plain || n >= LanguageManager::kMaxLanguageCode) return false;
  }
  return n > 0;
}

// The file is read, parsed and built into a table without the lock, and
// what the load has to say is collected and logged after it: a log line may
// be a pipe exchange that takes as long as the service likes, and Outlook's
// thread takes the lock (a full load, the release of retired tables). The
// lock is held only to put the table in place.
CMyStringA LanguageManager::LoadLanguage() {
  CMyStringA code = ChooseLanguage();
  if (!IsPlainLanguageCode(code.GetString())) {
    if (log_) log_->Log(kLogAlert, "Language code is no plain code; the texts stay");
    return code;
  }
  CMyStringA fileName;
  {
    CMySynchronizedBlock<CMyThreadSave> hold(loadLock_);
    fileName.Format("%s%s%s", filePath_.GetString(), fileNamePrefix_.GetString(),
                    code.GetString());
  }
  if (log_) log_->Log(kLogDebug, "Trying to load language file %s", fileName.GetString());

  CMyStringW wideName;
  wideName.AssignWideFromAnsi(fileName);
  // Open takes the handle's own flags; the reader gives the file its read
  // buffer.
  CMyStreamFile file;
  if (wideName.IsEmpty() || !file.Open(wideName, platform::FileOpenMode::kReadExisting)) {
    if (log_) log_->Log(kLogAlert, "Could not open language file: %s", fileName.GetString());
    return code;
  }
  auto* table = new (std::nothrow) LanguageTable(code);
  if (!table) return code;
  // The table's warnings wait here until the table is in place; the buffer
  // takes every level the manager's log would be handed.
  tarvixlib::CMyLogBuf said;
  said.EnableAllLevels();
  bool complete = table->Load(file, log_ ? &said : nullptr);
  file.Close();
  if (!complete) {
    delete table;
    ReplayLog(said);
    if (log_)
      log_->Log(kLogAlert, "Language file %s is longer than %u bytes; the texts stay",
                fileName.GetString(), static_cast<unsigned>(kLanguageFileMaxBytes));
    return code;
  }

  bool placed = PutInPlace(table);
  ReplayLog(said);
  if (!placed) {
    if (log_)
      log_->Log(kLogAlert,
                "%u replaced language tables wait to be released; the texts stay (%s)",
                static_cast<unsigned>(kMaxRetiredTables), fileName.GetString());
    return code;
  }
  SaveLanguage(code, false);
  return code;
}

bool LanguageManager::PutInPlace(LanguageTable* table) {
  CMySynchronizedBlock<CMyThreadSave> hold(loadLock_);
  // Every table in retired_ was replaced by a later one: while any waits,
  // there is a current table.
  LanguageTable* current = table_.load();
  bool same = current && current->SameTextsAs(*table);
  size_t again = 0;  // a retired table with these texts, if below retiredCount_
  if (!same)
    while (again < retiredCount_ && !retired_[again]->SameTextsAs(*table)) ++again;
  if (same) {
    delete table;  // nobody has seen it
  } else if (current && again < retiredCount_) {
    // A table replaced earlier holds these texts: it goes back in place,
    // and the current one takes its place among the retired.
    delete table;
    LanguageTable* back = retired_[again];
    for (size_t i = again + 1; i < retiredCount_; ++i) retired_[i - 1] = retired_[i];
    retired_[retiredCount_ - 1] = current;
    table_.store(back, std::memory_order_release);
  } else if (current && retiredCount_ >= kMaxRetiredTables) {
    delete table;
    return false;
  } else {
    if (current) retired_[retiredCount_++] = current;
    table_.store(table, std::memory_order_release);
  }
  return true;
}

void LanguageManager::ReplayLog(tarvixlib::CMyLogBuf& said) {
  if (!log_) return;
  CMySynchronizedBlock<CMyThreadSave> hold(said.EntryLock());
  for (size_t i = 0; i < said.Count(); ++i) log_->Log(said.LevelAt(i), "%s", said.TextAt(i));
}

const WChar* LanguageManager::GetText(int id) const {
  const LanguageTable* table = table_.load(std::memory_order_acquire);
  if (table) {
    if (const WChar* text = table->Get(static_cast<uint32_t>(id))) return text;
  }
  return BuiltInText(id);
}

void LanguageManager::SaveLanguage(const char* code, bool force) {
  settings_.WriteLanguage(false, code);
  settings_.WriteLanguage(true, code);
  settings_.WriteForceMachineLanguage(force ? 1 : 0);
}

size_t LanguageManager::ReleaseRetiredTables() {
  // Outlook's thread never waits for the lock (a load only swaps tables
  // under it, but the caller must not wait even for that).
  if (!loadLock_.Lock(0)) return 0;
  size_t released = retiredCount_;
  for (size_t i = 0; i < retiredCount_; ++i) {
    delete retired_[i];
    retired_[i] = nullptr;
  }
  retiredCount_ = 0;
  loadLock_.Unlock();
  return released;
}

size_t LanguageManager::RetiredTableCount() const {
  CMySynchronizedBlock<CMyThreadSave> hold(loadLock_);
  return retiredCount_;
}

CMyStringA LanguageManager::CurrentLanguage() const {
  const LanguageTable* table = table_.load();
  return table ? table->Code() : "";
}

CMyStringA LanguageManager::FilePath() const {
  CMySynchronizedBlock<CMyThreadSave> hold(loadLock_);
  return filePath_;
}

}  // namespace mapilib
