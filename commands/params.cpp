#include "commands/params.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "foundation/asciitext.h"
#include "foundation/poison.h"
#include "foundation/textconv.h"

namespace tarvixlib {
namespace commands {

namespace {

// Optional sign, then one or more decimal digits and nothing else,
// accumulated in T's own width without an overflow check (the value wraps).
template <typename T>
bool ParseDecimal(const char* text, bool allowMinus, T* value) {
  bool negative = false;
  if (*text == '+') {
    ++text;
  } else if (*text == '-') {
    if (!allowMinus) return false;
    negative = true;
    ++text;
  }
  if (*text < '0' || *text > '9') return false;
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (; *text >= '0' && *text <= '9'; ++text) v = static_cast<U>(v * 10u + static_cast<U>(*text - '0'));
  if (*text) return false;
  if (negative) v = static_cast<U>(0u - v);
  *value = static_cast<T>(v);
  return true;
}

// Decimal digits of v, written backwards from the end of the buffer.
const char* FormatUnsigned(uint64_t v, bool negative, char* buffer, size_t size) {
  char* p = buffer + size;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (negative) *--p = '-';
  return p;
}

// The size on a DATA line, read like an unsigned 64-bit value; a text that
// is no number counts as 0.
uint64_t DataSize(const char* text) {
  uint64_t size = 0;
  return CParamTraits<uint64_t>::Parse(text, &size) ? size : 0;
}

// What a line of a parameter block is.
enum class LineKind { kEnd, kData, kListStart, kListEnd, kValue };

LineKind KindOf(const char* text, size_t length) {
  if (length == 1 && text[0] == '.') return LineKind::kEnd;
  if (std::strncmp(text, "DATA ", 5) == 0) return LineKind::kData;
  if (std::strcmp(text, "LISTSTART") == 0) return LineKind::kListStart;
  if (std::strcmp(text, "LISTEND") == 0) return LineKind::kListEnd;
  return LineKind::kValue;
}

// The next at most `want` bytes of a DATA block: straight from the reader's
// buffer where it has one, else through a piece of kDataPiece bytes made on
// first use. Returns how many; 0 at the end of the data.
size_t NextPiece(CMyStream& reader, size_t want, const uint8_t** bytes, uint8_t** piece) {
  size_t got = 0;
  if (reader.ReadSpan(bytes, want, &got)) return got;
  if (!*piece) *piece = static_cast<uint8_t*>(std::malloc(kDataPiece));
  *bytes = *piece;
  return *piece ? reader.ReadBuffered(*piece, want) : 0;
}

// What the lines of one block may still take: their number and their
// bytes as taken from the wire. Take counts a line; false once either
// bound is passed.
struct LineBudget {
  size_t lines;
  size_t bytes;
  bool TakeBytes(const CMyLineBuffer& line) {
    if (line.taken > bytes) return false;
    bytes -= line.taken;
    return true;
  }
  bool Take(const CMyLineBuffer& line) {
    if (lines == 0) return false;
    --lines;
    return TakeBytes(line);
  }
};

// The progress of a DATA block: received * 100 / size, at most 100.
// Added up a hundred times with the remainder kept below size, so that no
// product wraps in 64 bits (the 32-bit build has no wider integer).
int Percent(uint64_t received, uint64_t size) {
  if (received >= size) return 100;
  int percent = 0;
  uint64_t rest = 0;  // (received * step) mod size, always below size
  for (int step = 0; step < 100; ++step) {
    if (rest >= size - received) {
      rest -= size - received;
      ++percent;
    } else {
      rest += received;
    }
  }
  return percent;
}

}  // namespace

// ---- value types ----

bool CParamTraits<bool>::Parse(const char* text, bool* value) {
  *value = AsciiEqualsNoCase(text, "yes");
  return true;
}
const char* CParamTraits<bool>::Format(bool value, char*, size_t) { return value ? "yes" : "no"; }

bool CParamTraits<int32_t>::Parse(const char* text, int32_t* value) {
  return ParseDecimal(text, true, value);
}
const char* CParamTraits<int32_t>::Format(int32_t value, char* buffer, size_t size) {
  uint64_t magnitude = value < 0 ? 0u - static_cast<uint64_t>(static_cast<int64_t>(value))
                                 : static_cast<uint64_t>(value);
  return FormatUnsigned(magnitude, value < 0, buffer, size);
}

bool CParamTraits<uint8_t>::Parse(const char* text, uint8_t* value) {
  return ParseDecimal(text, false, value);
}
const char* CParamTraits<uint8_t>::Format(uint8_t value, char* buffer, size_t size) {
  return FormatUnsigned(value, false, buffer, size);
}

bool CParamTraits<uint32_t>::Parse(const char* text, uint32_t* value) {
  return ParseDecimal(text, false, value);
}
const char* CParamTraits<uint32_t>::Format(uint32_t value, char* buffer, size_t size) {
  return FormatUnsigned(value, false, buffer, size);
}

bool CParamTraits<uint64_t>::Parse(const char* text, uint64_t* value) {
  return ParseDecimal(text, false, value);
}
const char* CParamTraits<uint64_t>::Format(uint64_t value, char* buffer, size_t size) {
  return FormatUnsigned(value, false, buffer, size);
}

// ---- parameters ----

bool CNamedParam::WriteLine(CMyStream& out, const char* text) const {
  size_t nameLength = std::strlen(name_);
  size_t textLength = std::strlen(text);
  // A short line is put together here and goes to the writer in one piece:
  // the same bytes, one call instead of four.
  char line[256];
  if (nameLength + textLength + 2 <= sizeof line) {
    size_t n = 0;
    if (nameLength) {
      std::memcpy(line, name_, nameLength);
      line[nameLength] = ':';
      n = nameLength + 1;
    }
    std::memcpy(line + n, text, textLength);
    n += textLength;
    for (char* p = line; (p = static_cast<char*>(std::memchr(p, '\n', line + n - p))); ) *p++ = ' ';
    for (char* p = line; (p = static_cast<char*>(std::memchr(p, '\r', line + n - p))); ) *p++ = ' ';
    line[n++] = '\n';
    return WriteText(out, line, n);
  }
  if (nameLength && (!WriteLineText(out, name_, nameLength) || !out.PutChar(':'))) return false;
  return WriteLineText(out, text, textLength) && out.PutChar('\n');
}

CBinaryParam::CBinaryParam(CMyStream* external) : stream_(external ? external : &own_) {}

void CBinaryParam::Reset() {
  stream_->Sync();
  stream_->Seek(0, nullptr, 0);
  stream_->Truncate();
}

bool CBinaryParam::WriteTo(CMyStream& out) {
  if (!stream_->Sync()) return false;
  int64_t size = stream_->GetSize();
  if (size < 0 || !stream_->Seek(0, nullptr, 0)) return false;
  // "DATA %llu\n", the number formatted in place.
  char digits[24];
  const char* text = CParamTraits<uint64_t>::Format(static_cast<uint64_t>(size), digits, sizeof digits);
  size_t n = std::strlen(text);
  char line[40];
  std::memcpy(line, "DATA ", 5);
  std::memcpy(line + 5, text, n);
  line[5 + n] = '\n';
  if (!WriteText(out, line, n + 6)) return false;
  // The bytes go out piece by piece, each told to the writer as payload
  // once it has taken it: they earn the exchange its time.
  for (uint64_t left = static_cast<uint64_t>(size); left > 0;) {
    uint64_t piece = left < kDataPiece ? left : kDataPiece;
    if (CMyStream::CopyStream(*stream_, out, piece) != piece) return false;
    out.NotePayload(piece);
    left -= piece;
  }
  return true;
}

bool CBinaryParam::ReadFrom(CParameterStore& store) {
  stream_->Sync();
  stream_->Seek(0, nullptr, 0);
  CMyStream* source = store.NextStream();
  bool ok = false;
  if (source && source->Sync() && source->Seek(0, nullptr, 0)) {
    int64_t size = source->GetSize();
    ok = size >= 0 && CMyStream::CopyStream(*source, *stream_, CMyStream::kAll) ==
                          static_cast<uint64_t>(size);
  }
  stream_->Sync();
  stream_->Truncate();
  stream_->Seek(0, nullptr, 0);
  return ok;
}

bool CBinaryParam::SetBytes(const void* data, size_t length) {
  Reset();
  bool ok = WriteBytes(*stream_, data, length) && stream_->Sync();
  stream_->Seek(0, nullptr, 0);
  return ok;
}

// ---- the memory of a store's values ----

namespace {
constexpr size_t kPieceAlignment = alignof(std::max_align_t);
size_t Aligned(size_t size) { return (size + kPieceAlignment - 1) & ~(kPieceAlignment - 1); }
}  // namespace

struct CValueArena::Block {
  Block* next;
  size_t used;
  alignas(std::max_align_t) unsigned char data[kBlockSize];
};

CValueArena::~CValueArena() {
  while (Block* b = blocks_) {
    blocks_ = b->next;
    UnpoisonMemory(b->data, kBlockSize);  // the allocator checks its own bytes
    std::free(b);
  }
}

void* CValueArena::Take(size_t size) {
  size = Aligned(size);
  Block* b = blocks_;
  if (!b || kBlockSize - b->used < size) {
    b = static_cast<Block*>(std::malloc(sizeof(Block)));
    if (!b) return nullptr;
    b->next = blocks_;
    b->used = 0;
    PoisonMemory(b->data, kBlockSize);
    blocks_ = b;
  }
  void* piece = b->data + b->used;
  b->used += size;
  UnpoisonMemory(piece, size);
  return piece;
}

void CValueArena::Drop(void* piece, size_t size) { PoisonMemory(piece, Aligned(size)); }

void CValueArena::Reset() {
  Block* kept = blocks_;
  if (!kept) return;
  while (Block* b = kept->next) {
    kept->next = b->next;
    UnpoisonMemory(b->data, kBlockSize);
    std::free(b);
  }
  kept->used = 0;
  PoisonMemory(kept->data, kBlockSize);
}

// ---- the parsed block ----

// One value: its link in the arrival order (link.data points at the value
// itself), the size of its memory, then the name and the text, each
// zero-terminated.
struct CParameterStore::Value {
  CMyPtrListNode link;
  size_t nameLength;
  size_t size;

  char* Name() { return reinterpret_cast<char*>(this + 1); }
  char* Text() { return Name() + nameLength + 1; }
  static Value* Of(const CMyPtrListNode* node) { return static_cast<Value*>(node->data); }
};

// Small values come from the arena, larger ones have memory of their own
// that is given back as soon as they are replaced.
CParameterStore::Value* CParameterStore::MakeValue(const char* name, size_t nameLength,
                                                   const char* text) {
  size_t textLength = std::strlen(text);
  size_t size = sizeof(Value) + nameLength + textLength + 2;
  void* memory = size <= CValueArena::kMaxPiece ? arena_.Take(size) : std::malloc(size);
  if (!memory) return nullptr;
  auto* v = static_cast<Value*>(memory);
  v->link = CMyPtrListNode{nullptr, nullptr, v};
  v->nameLength = nameLength;
  v->size = size;
  std::memcpy(v->Name(), name, nameLength);
  v->Name()[nameLength] = '\0';
  std::memcpy(v->Text(), text, textLength);
  v->Text()[textLength] = '\0';
  return v;
}

void CParameterStore::FreeValue(Value* value) {
  if (value->size <= CValueArena::kMaxPiece)
    CValueArena::Drop(value, value->size);
  else
    std::free(value);
}

CParameterStore::CParameterStore() {
  index_.Init(CMyHashTable::kMinBuckets, /*exactCase=*/false);
  index_.SetOptions(CMyHashTable::kGrow | CMyHashTable::kSecretHash);
}

CParameterStore::~CParameterStore() { Clear(); }

void CParameterStore::Clear() {
  for (CMyPtrListNode* n = first_; n;) {
    CMyPtrListNode* next = n->next;
    FreeValue(Value::Of(n));
    n = next;
  }
  arena_.Reset();
  first_ = last_ = nullptr;
  valueCount_ = 0;
  if (indexed_) {
    // An index that grew goes back to its first size: a store that once
    // held many names does not walk their buckets again at every clear.
    if (index_.BucketCount() > CMyHashTable::kMinBuckets)
      index_.Init(CMyHashTable::kMinBuckets, /*exactCase=*/false);
    else
      index_.Clear();
    indexed_ = false;
  }
  lists_.Clear();
  streams_.Clear();
  cursor_ = 0;
}

void CParameterStore::DropStreams() {
  streams_.Clear();
  cursor_ = 0;
  for (size_t i = 0; i < lists_.Count(); ++i) lists_.At(i)->DropStreams();
}

CParameterStore::Value* CParameterStore::Find(const char* name, size_t length) const {
  if (indexed_) {
    CMyHashEntry* e = index_.Lookup(name);
    return e ? static_cast<Value*>(e->value) : nullptr;
  }
  for (CMyPtrListNode* n = first_; n; n = n->next) {
    Value* v = Value::Of(n);
    if (v->nameLength == length && BytesEqualNoCase(v->Name(), name, length)) return v;
  }
  return nullptr;
}

bool CParameterStore::BuildIndex() {
  for (CMyPtrListNode* n = first_; n; n = n->next) {
    Value* v = Value::Of(n);
    if (!index_.Put(v->Name(), v, 0)) {
      index_.Clear();
      return false;
    }
  }
  indexed_ = true;
  return true;
}

bool CParameterStore::SetValue(const char* name, const char* value) {
  if (!name || !*name) return false;
  if (!value) value = "";
  size_t nameLength = std::strlen(name);
  // Indexed, the name is looked up and entered with one hash.
  CMyHashEntry* entry = nullptr;
  Value* old = nullptr;
  if (indexed_) {
    bool added = false;
    entry = index_.FindOrAdd(name, &added);
    if (!entry) return false;
    if (!added) old = static_cast<Value*>(entry->value);
  } else {
    old = Find(name, nameLength);
  }
  // A name seen before keeps its first spelling and its place in the
  // arrival order; only the value changes.
  Value* v = MakeValue(old ? old->Name() : name, nameLength, value);
  if (!v) {
    if (entry && !old) index_.Delete(name);
    return false;
  }
  if (entry) entry->value = v;
  CMyPtrListNode* link = &v->link;
  if (old) {
    link->prev = old->link.prev;
    link->next = old->link.next;
    (link->prev ? link->prev->next : first_) = link;
    (link->next ? link->next->prev : last_) = link;
    FreeValue(old);
    return true;
  }
  link->prev = last_;
  (last_ ? last_->next : first_) = link;
  last_ = link;
  ++valueCount_;
  if (!indexed_ && valueCount_ > kScannedValues && !BuildIndex()) {
    last_ = link->prev;
    (last_ ? last_->next : first_) = nullptr;
    --valueCount_;
    FreeValue(v);
    return false;
  }
  return true;
}

const char* CParameterStore::FindValue(const char* name) const {
  if (!name) return nullptr;
  Value* v = Find(name, std::strlen(name));
  return v ? v->Text() : nullptr;
}

const char* CParameterStore::NameOf(const CMyPtrListNode* node) { return Value::Of(node)->Name(); }

const char* CParameterStore::ValueOf(const CMyPtrListNode* node) { return Value::Of(node)->Text(); }

CParameterStore* CParameterStore::AddListItem() {
  auto* item = new (std::nothrow) CParameterStore();
  if (!item) return nullptr;
  if (!lists_.Add(item)) {
    delete item;
    return nullptr;
  }
  return item;
}

CParameterStore* CParameterStore::ListItem(size_t index) const { return lists_.At(index); }

bool CParameterStore::AddStream(CMyStream* stream) { return stream && streams_.Add(stream); }

CMyStream* CParameterStore::StreamAt(size_t index) const { return streams_.At(index); }

CMyStream* CParameterStore::NextStream() {
  CMyStream* stream = streams_.At(cursor_);
  if (stream) ++cursor_;
  return stream;
}

// ---- the parameter list ----

CCommandParams::~CCommandParams() { std::free(piece_); }

void CCommandParams::ResetAll() {
  for (size_t i = 0; i < params_.Count(); ++i) params_.At(i)->Reset();
}

void CCommandParams::DescribeAll(CMyStringA& text) {
  for (size_t i = 0; i < params_.Count(); ++i) {
    if (i) text.Append("\n");
    params_.At(i)->Describe(text);
  }
}

bool CCommandParams::WriteBlock(CMyStream& writer) {
  for (size_t i = 0; i < params_.Count(); ++i)
    if (!params_.At(i)->WriteTo(writer)) return false;
  return true;
}

void CCommandParams::SetSpillDirectory(const WChar* directory) {
  static const WChar kNone[1] = {0};
  spillDirectory_.Assign(directory ? directory : kNone);
}

bool CCommandParams::ReadBlock(CMyStream& reader) {
  store_.Clear();
  bool dataRefused = false;
  bool ok = ParseBlock(reader, &dataRefused);
  // Nothing of a refused block stays in memory or in the temporary folder.
  if (dataRefused) store_.DropStreams();
  for (size_t i = 0; i < params_.Count(); ++i) params_.At(i)->ReadFrom(store_);
  return ok;
}

bool CCommandParams::ParseBlock(CMyStream& reader, bool* dataRefused) {
  CParameterStore* current = &store_;
  size_t dataBlocks = 0, listItems = 0, values = 0, valueBytes = 0;
  LineBudget lines{limits_.lines, limits_.lineBytes};
  DataBudget budget{limits_.dataBytes, limits_.dataMemory};
  for (;;) {
    if (ReadWireLine(reader, line_, kMaxParamLine) != LineResult::kLine) return false;
    if (!lines.Take(line_)) return false;
    char* text = line_.data;
    size_t length = line_.length;
    switch (KindOf(text, length)) {
      case LineKind::kEnd:
        return current == &store_;
      case LineKind::kData:
        if (!acceptsData_ || ++dataBlocks > limits_.dataBlocks) return false;
        if (!ReadData(reader, text + 5, *current, budget, dataRefused)) return false;
        continue;
      case LineKind::kListStart:
        if (current != &store_ || ++listItems > limits_.listItems) return false;
        current = store_.AddListItem();
        if (!current) return false;
        continue;
      case LineKind::kListEnd:
        if (current == &store_) return false;
        current = &store_;
        continue;
      case LineKind::kValue:
        break;
    }
    char* colon = static_cast<char*>(std::memchr(text, ':', length));
    const char* value = "";
    if (colon) {
      *colon = '\0';
      value = colon + 1;
    }
    if (!*text) continue;  // no name
    valueBytes += length;
    if (++values > limits_.values || valueBytes > limits_.valueBytes) return false;
    if (!current->SetValue(text, value)) return false;
  }
}

bool CCommandParams::ReadData(CMyStream& reader, const char* sizeText, CParameterStore& target,
                              DataBudget& budget, bool* refused) {
  uint64_t size = DataSize(sizeText);
  if (size > budget.bytes) {
    *refused = true;
    return false;
  }
  budget.bytes -= size;
  uint64_t threshold = limits_.memoryThreshold;
  uint64_t inMemory = size < threshold ? size : threshold;
  // Past the memory share the block goes to a file from its first byte.
  bool toFile = inMemory > budget.memory;
  if (!toFile) budget.memory -= inMemory;
  auto* stream = new (std::nothrow) CMyStreamMixed(spillDirectory_.GetString(), threshold);
  if (!stream || !stream->IsOpen() || (toFile && size && !stream->SwitchToFile())) {
    delete stream;
    return false;
  }
  bool ok = true;
  uint64_t chunk = size / 100 > kMinDataChunk ? size / 100 : kMinDataChunk;
  uint64_t received = 0;
  while (ok && received < size) {
    uint64_t end = size - received > chunk ? received + chunk : size;
    while (ok && received < end) {
      size_t want = end - received > kDataPiece ? kDataPiece : static_cast<size_t>(end - received);
      const uint8_t* bytes = nullptr;
      size_t got = NextPiece(reader, want, &bytes, &piece_);
      reader.NotePayload(got);
      ok = got > 0 && stream->WriteBuffered(bytes, got) == got;
      received += got;
    }
    if (ok) Fire(CBinaryDownloadProgressEvent{Percent(received, size)});
  }
  // The finished stream gives its buffer back: a block may hold many.
  ok = ok && (stream->GetBufferingFlags() == 0 || stream->SetBuffering(0, 0, 0)) &&
       stream->Seek(0, nullptr, 0) && target.AddStream(stream);
  if (!ok) delete stream;
  return ok;
}

bool DrainBlock(CMyStream& reader, CMyLineBuffer& line, const CBlockLimits& limits) {
  bool inList = false;
  bool rest = false;  // the line read is the rest of an over-long one
  uint64_t dataLeft = limits.dataBytes;
  LineBudget lines{limits.lines, limits.lineBytes};
  uint8_t* piece = nullptr;
  bool ok = false;
  for (bool done = false; !done;) {
    LineResult r = ReadWireLine(reader, line, kMaxParamLine);
    // The pieces of an over-long line count with their bytes, the line
    // once, when its end arrives.
    bool within = r == LineResult::kTooLong ? lines.TakeBytes(line)
                  : r == LineResult::kLine  ? lines.Take(line)
                                            : true;
    if (!within) break;
    if (r == LineResult::kTooLong || (r == LineResult::kLine && rest)) {
      rest = r == LineResult::kTooLong;
      continue;
    }
    if (r != LineResult::kLine) break;
    switch (KindOf(line.data, line.length)) {
      case LineKind::kEnd:
        ok = !inList;
        done = true;
        break;
      case LineKind::kData: {
        uint64_t size = DataSize(line.data + 5);
        if (size > dataLeft) {
          done = true;
          break;
        }
        dataLeft -= size;
        for (const uint8_t* bytes; size > 0;) {
          size_t got = NextPiece(reader, size > kDataPiece ? kDataPiece : static_cast<size_t>(size),
                                 &bytes, &piece);
          if (!got) break;
          reader.NotePayload(got);
          size -= got;
        }
        done = size > 0;
        break;
      }
      case LineKind::kListStart:
        done = inList;  // lists do not nest
        inList = true;
        break;
      case LineKind::kListEnd:
        done = !inList;
        inList = false;
        break;
      case LineKind::kValue:
        break;
    }
  }
  std::free(piece);
  return ok;
}

}  // namespace commands
}  // namespace tarvixlib
