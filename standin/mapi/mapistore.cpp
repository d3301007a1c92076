/*
 * Implements an in-memory message store behind MAPI interfaces: a block allocator whose
 * AllocateMore blocks chain off a base block, property vectors with conversions between types, a
 * process-wide registry of named properties, and the message, attachment, table and stream objects
 * a caller reaches. A CMessage works on a copy (working_) of its record's saved data, or of the
 * message embedded in a parent attachment. SaveChanges copies that copy back into the record, or
 * hands it up to the parent CAttach, whose own Save passes it to its message through
 * AttachmentSaved. Property reads go through CPropHolder::DoGetProps, which asks Hidden, Computed,
 * the stored properties and Derived in that order, and builds one MAPI buffer with NewValues.
 * Attachment data streams and OLE storages read through a CReadGate, which hands out pseudo-random
 * piece sizes, can fail after a set number of bytes, and adds the bytes delivered to the top
 * record's attachmentReads.
 */
#include "mapistore.h"

#include <ole2.h>
#include <mapicode.h>
#include <mapitags.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <mutex>
#include <tuple>

namespace tarvixstandin {
namespace mapi {

// ---- allocator ----
namespace {

// Each block starts with this header; AllocateMore blocks hang off the
// block they were allocated with and go with it.
// 16-byte aligned and sized, so the caller's part is aligned as malloc's.
struct alignas(16) BlockHeader {
  // kBaseMagic marks a live base block and kMoreMagic an AllocateMore block; FreeBuffer writes
  // kFreedMagic before it frees a base block. Only a header carrying kBaseMagic is accepted as a
  // base by AllocateMore and FreeBuffer.
  uint32_t magic;
  BlockHeader* nextMore;  // chain of AllocateMore blocks (base blocks only)
};
// alignas(16) rounds the two-member header up to a multiple of 16 bytes, and the assert keeps it
// so if a member is added.
static_assert(sizeof(BlockHeader) % 16 == 0, "the caller's part stays aligned");
constexpr uint32_t kBaseMagic = 0x4D415049;  // "MAPI"
constexpr uint32_t kMoreMagic = 0x4D4F5245;  // "MORE"
constexpr uint32_t kFreedMagic = 0x46524545;
// Counts base blocks only; AllocateMore blocks are not counted because they are freed together
// with their base.
std::atomic<long> g_liveBuffers{0};
// FreeBuffer calls whose pointer has no kBaseMagic header, such as a second free of the same
// block.
std::atomic<long> g_badFrees{0};
// Serialises changes to the nextMore chains with the magic change in FreeBuffer, so a free and an
// AllocateMore on the same base do not interleave their pointer updates.
std::mutex g_allocLock;

// The header sits directly before the caller's pointer: a block at address A hands out A + 16, and
// HeaderOf(A + 16) gives back A.
BlockHeader* HeaderOf(void* p) { return static_cast<BlockHeader*>(p) - 1; }

}  // namespace

// Allocates header and payload in one block; a size of 0 still yields a distinct pointer that
// FreeBuffer accepts.
SCODE AllocateBuffer(ULONG size, void** out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  // calloc zeroes the whole block, so nextMore starts null and the caller's bytes start as zeros,
  // which FillValue relies on for string terminators.
  auto* h = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
  if (!h) {
    *out = nullptr;
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  h->magic = kBaseMagic;
  ++g_liveBuffers;
  *out = h + 1;
  return S_OK;
}

// Refuses a null base, a freed base or another AllocateMore block, since only a live base header
// carries kBaseMagic. The new block goes to the head of the base's chain, so FreeBuffer releases
// the most recent block first.
SCODE AllocateMore(ULONG size, void* base, void** out) {
  if (!out || !base || HeaderOf(base)->magic != kBaseMagic) return MAPI_E_INVALID_PARAMETER;
  auto* h = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
  if (!h) {
    *out = nullptr;
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
  h->magic = kMoreMagic;
  std::lock_guard<std::mutex> lock(g_allocLock);
  BlockHeader* b = HeaderOf(base);
  h->nextMore = b->nextMore;
  b->nextMore = h;
  *out = h + 1;
  return S_OK;
}

// Releases the base block and every block chained to it, returning 0 in all cases; a null pointer
// does nothing and is not counted as a bad free.
ULONG FreeBuffer(void* buffer) {
  if (!buffer) return 0;
  BlockHeader* b = HeaderOf(buffer);
  if (b->magic != kBaseMagic) {
    // A double free or a pointer that is not ours: counted, never touched.
    ++g_badFrees;
    return 0;
  }
  // The chain is taken under the lock, then walked and freed outside it.
  BlockHeader* more;
  {
    std::lock_guard<std::mutex> lock(g_allocLock);
    b->magic = kFreedMagic;
    more = b->nextMore;
  }
  while (more) {
    BlockHeader* next = more->nextMore;
    std::free(more);
    more = next;
  }
  std::free(b);
  --g_liveBuffers;
  return 0;
}

// Values the exported count functions report.
long LiveBuffers() { return g_liveBuffers.load(); }
long BadFrees() { return g_badFrees.load(); }
long LiveObjects() { return tarvixlib::LiveComObjects().load(); }

// ---- values ----
bool IsSupportedType(ULONG type) {
  // Only these seven types count as supported; every other type, multi-valued and object types
  // included, gives false.
  switch (type) {
    case PT_LONG:
    case PT_BOOLEAN:
    case PT_I8:
    case PT_SYSTIME:
    case PT_STRING8:
    case PT_UNICODE:
    case PT_BINARY:
      return true;
    default:
      return false;
  }
}

// Matches on the property id alone, so a PT_UNICODE and a PT_STRING8 tag of one id find the same
// entry; the first match wins.
const Prop* FindProp(const std::vector<Prop>& props, ULONG id) {
  for (const Prop& p : props)
    if (PROP_ID(p.tag) == id) return &p;
  return nullptr;
}

// Overwrites the whole entry with the same id, its type included, so setting PR_SUBJECT_A over a
// stored PR_SUBJECT_W changes the kept type to 8-bit. An id not present is appended, so each id is
// kept once while only SetProp adds entries.
void SetProp(std::vector<Prop>& props, const Prop& prop) {
  for (Prop& p : props) {
    if (PROP_ID(p.tag) == PROP_ID(prop.tag)) {
      p = prop;
      return;
    }
  }
  props.push_back(prop);
}

// Removes only the first entry with that id; false when there is none.
bool RemoveProp(std::vector<Prop>& props, ULONG id) {
  auto it = std::find_if(props.begin(), props.end(),
                         [id](const Prop& p) { return PROP_ID(p.tag) == id; });
  if (it == props.end()) return false;
  props.erase(it);
  return true;
}

namespace {

// Converts through the process ANSI code page in two passes, one to measure and one to write. An
// empty input, or a measurement of 0 from a failed conversion, gives an empty string.
std::string AnsiOf(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
  return out;
}

// The reverse conversion, through the same code page and the same two-pass pattern.
std::wstring WideOf(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

}  // namespace

// Converts only where a meaning is defined: the same type or PT_UNSPECIFIED copies the value; the
// HTML id moves between PT_BINARY and PT_STRING8 with the bytes unchanged; UTF-16 and 8-bit text
// convert through the ANSI code page. For example stored PT_UNICODE L"abc" asked as PT_STRING8
// gives the bytes "abc", while a PT_LONG asked as PT_STRING8 returns false, which callers treat as
// a missing property.
bool ConvertProp(const Prop& stored, ULONG wantedType, Prop* out) {
  ULONG have = PROP_TYPE(stored.tag);
  if (wantedType == PT_UNSPECIFIED || wantedType == have) {
    *out = stored;
    return true;
  }
  // The result's tag carries the wanted type, so the value handed to MAPI has the type the caller
  // asked for.
  out->tag = CHANGE_PROP_TYPE(stored.tag, wantedType);
  out->number = 0;
  out->bytes.clear();
  out->text.clear();
  // PR_HTML and PR_BODY_HTML_A: one property, the same bytes.
  if (PROP_ID(stored.tag) == PROP_ID(kHtmlTag) &&
      ((have == PT_BINARY && wantedType == PT_STRING8) ||
       (have == PT_STRING8 && wantedType == PT_BINARY))) {
    out->bytes = stored.bytes;
    return true;
  }
  if (have == PT_UNICODE && wantedType == PT_STRING8) {
    out->bytes = AnsiOf(stored.text);
    return true;
  }
  if (have == PT_STRING8 && wantedType == PT_UNICODE) {
    out->text = WideOf(stored.bytes);
    return true;
  }
  return false;
}

// ---- named properties ----
namespace {

// A named property is its set GUID plus either a string name or a numeric id; NamedPropId empties
// the half that does not apply, so one name always maps to one key.
struct NameKey {
  GUID set;
  bool isString;
  std::wstring name;
  ULONG kind;
  // GUIDs are compared bytewise with memcmp: the map needs only a strict order, not a meaningful
  // GUID order.
  bool operator<(const NameKey& o) const {
    int c = std::memcmp(&set, &o.set, sizeof set);
    if (c != 0) return c < 0;
    return std::tie(isString, name, kind) < std::tie(o.isString, o.name, o.kind);
  }
};
std::mutex g_namesLock;
// Name to id, and in g_namesById id to name: ids are handed out densely from 0x8000 in order of
// first creation.
std::map<NameKey, ULONG> g_names;
std::vector<NameKey> g_namesById;  // index: id - 0x8000

}  // namespace

// Looks up a name in the registry shared by every message and session, and with create assigns the
// next free id. The first three names created get 0x8000, 0x8001 and 0x8002, and asking again for
// the first gives 0x8000 without creating. Returns 0 for a missing name without create, and once
// 0x7FFE names exist, the last id given being 0xFFFD.
ULONG NamedPropId(const GUID& set, bool isString, const std::wstring& name, ULONG kind,
                  bool create) {
  std::lock_guard<std::mutex> lock(g_namesLock);
  NameKey key{set, isString, isString ? name : std::wstring(), isString ? 0 : kind};
  auto it = g_names.find(key);
  if (it != g_names.end()) return it->second;
  if (!create || g_namesById.size() >= 0x7FFE) return 0;
  ULONG id = 0x8000 + static_cast<ULONG>(g_namesById.size());
  g_names.emplace(key, id);
  g_namesById.push_back(key);
  return id;
}

// Reverse lookup for string names of PS_PUBLIC_STRINGS only; numeric names, names of other sets
// and ids never handed out give false.
bool NamedPropName(ULONG id, std::wstring* name) {
  std::lock_guard<std::mutex> lock(g_namesLock);
  if (id < 0x8000 || id - 0x8000 >= g_namesById.size()) return false;
  const NameKey& key = g_namesById[id - 0x8000];
  if (!key.isString || !IsEqualGUID(key.set, PS_PUBLIC_STRINGS)) return false;
  *name = key.name;
  return true;
}

// ---- filling MAPI's structures ----
namespace {

// Copies a property into an SPropValue whose memory hangs off `base`.
bool FillValue(const Prop& p, SPropValue* v, void* base) {
  // Every string or binary payload is allocated with AllocateMore on base, so one FreeBuffer of
  // base releases the whole array. On a false return the value is half filled, and NewValues
  // overwrites it with an error.
  v->ulPropTag = p.tag;
  v->dwAlignPad = 0;
  switch (PROP_TYPE(p.tag)) {
    case PT_LONG:
      v->Value.l = static_cast<LONG>(p.number);
      return true;
    case PT_BOOLEAN:
      v->Value.b = p.number ? 1 : 0;
      return true;
    case PT_I8:
      v->Value.li.QuadPart = p.number;
      return true;
    case PT_SYSTIME:
      // A FILETIME splits the 64-bit number into its low and high 32 bits; ReadValue joins them
      // again.
      v->Value.ft.dwLowDateTime = static_cast<DWORD>(p.number);
      v->Value.ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(p.number) >> 32);
      return true;
    case PT_STRING8: {
      void* mem;
      // One byte more than the text: calloc left it zero, and it becomes the terminator.
      if (AllocateMore(static_cast<ULONG>(p.bytes.size() + 1), base, &mem) != S_OK) return false;
      std::memcpy(mem, p.bytes.data(), p.bytes.size());
      v->Value.lpszA = static_cast<LPSTR>(mem);
      return true;
    }
    case PT_UNICODE: {
      void* mem;
      // One wide character more than the text, zeroed likewise as the terminator.
      if (AllocateMore(static_cast<ULONG>((p.text.size() + 1) * sizeof(wchar_t)), base, &mem) !=
          S_OK)
        return false;
      std::memcpy(mem, p.text.data(), p.text.size() * sizeof(wchar_t));
      v->Value.lpszW = static_cast<LPWSTR>(mem);
      return true;
    }
    case PT_MV_BINARY: {
      // At least one SBinary is allocated, so a value with no elements still has an array pointer;
      // each element's bytes get their own block, and an empty element keeps lpb null with cb 0.
      void* array = nullptr;
      size_t n = p.values.size();
      if (AllocateMore(static_cast<ULONG>((n ? n : 1) * sizeof(SBinary)), base, &array) != S_OK)
        return false;
      auto* bins = static_cast<SBinary*>(array);
      for (size_t i = 0; i < n; ++i) {
        void* mem = nullptr;
        if (!p.values[i].empty()) {
          if (AllocateMore(static_cast<ULONG>(p.values[i].size()), base, &mem) != S_OK) return false;
          std::memcpy(mem, p.values[i].data(), p.values[i].size());
        }
        bins[i].cb = static_cast<ULONG>(p.values[i].size());
        bins[i].lpb = static_cast<LPBYTE>(mem);
      }
      v->Value.MVbin.cValues = static_cast<ULONG>(n);
      v->Value.MVbin.lpbin = bins;
      return true;
    }
    case PT_BINARY: {
      // An empty binary keeps lpb null with cb 0 rather than allocating nothing.
      void* mem = nullptr;
      if (!p.bytes.empty()) {
        if (AllocateMore(static_cast<ULONG>(p.bytes.size()), base, &mem) != S_OK) return false;
        std::memcpy(mem, p.bytes.data(), p.bytes.size());
      }
      v->Value.bin.cb = static_cast<ULONG>(p.bytes.size());
      v->Value.bin.lpb = static_cast<LPBYTE>(mem);
      return true;
    }
    // Any other type, PT_OBJECT and PT_ERROR among them, fills nothing and reports failure.
    default:
      return false;
  }
}

// Keeps the id of the asked tag with the type changed to PT_ERROR, as MAPI returns a property it
// cannot give.
void FillError(ULONG tag, SCODE error, SPropValue* v) {
  v->ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
  v->dwAlignPad = 0;
  v->Value.err = error;
}

// Reads a caller's value into a Prop for the scalar, string and binary types; a null string or
// binary pointer becomes empty. Multi-valued types return false, so DoSetProps refuses them.
bool ReadValue(const SPropValue& v, Prop* p) {
  p->tag = v.ulPropTag;
  p->number = 0;
  p->bytes.clear();
  p->text.clear();
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_LONG:
      p->number = v.Value.l;
      return true;
    case PT_BOOLEAN:
      p->number = v.Value.b ? 1 : 0;
      return true;
    case PT_I8:
      p->number = v.Value.li.QuadPart;
      return true;
    case PT_SYSTIME:
      p->number = static_cast<int64_t>((static_cast<uint64_t>(v.Value.ft.dwHighDateTime) << 32) |
                                       v.Value.ft.dwLowDateTime);
      return true;
    case PT_STRING8:
      if (v.Value.lpszA) p->bytes = v.Value.lpszA;
      return true;
    case PT_UNICODE:
      if (v.Value.lpszW) p->text = v.Value.lpszW;
      return true;
    case PT_BINARY:
      if (v.Value.bin.lpb) p->bytes.assign(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
      return true;
    default:
      return false;
  }
}

// At least one slot is allocated, so an empty list still gets a valid buffer with cValues 0.
HRESULT NewTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out) {
  void* mem;
  if (AllocateBuffer(CbNewSPropTagArray(tags.size() ? tags.size() : 1), &mem) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* array = static_cast<LPSPropTagArray>(mem);
  array->cValues = static_cast<ULONG>(tags.size());
  for (size_t i = 0; i < tags.size(); ++i) array->aulPropTag[i] = tags[i];
  *out = array;
  return S_OK;
}

// The values for `tags` from `lookup` (a property by tag, or false when
// missing) as one MAPI buffer; missing ones as PT_ERROR values.
template <typename Lookup>
HRESULT NewValues(const std::vector<ULONG>& tags, Lookup lookup, ULONG* count,
                  LPSPropValue* values) {
  void* mem;
  // One SPropValue per tag in a single base buffer (one slot for an empty list), freed by the
  // caller with one FreeBuffer. The count returned equals the tags asked even when some values are
  // errors.
  size_t n = tags.size() ? tags.size() : 1;
  if (AllocateBuffer(static_cast<ULONG>(n * sizeof(SPropValue)), &mem) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* out = static_cast<SPropValue*>(mem);
  bool errors = false;
  for (size_t i = 0; i < tags.size(); ++i) {
    Prop p;
    if (!lookup(tags[i], &p)) {
      FillError(tags[i], MAPI_E_NOT_FOUND, &out[i]);
      errors = true;
    } else if (PROP_TYPE(p.tag) == PT_OBJECT) {
      // An object is opened with OpenProperty, never read as a value.
      FillError(p.tag, MAPI_E_NO_SUPPORT, &out[i]);
      errors = true;
    } else if (!FillValue(p, &out[i], mem)) {
      // Allocation failure for one value does not fail the call: that value alone becomes an
      // error.
      FillError(tags[i], MAPI_E_NOT_ENOUGH_MEMORY, &out[i]);
      errors = true;
    }
  }
  *count = static_cast<ULONG>(tags.size());
  *values = out;
  // MAPI_W_ERRORS_RETURNED is a success code, so a caller testing FAILED still receives the array
  // and must check each value's type.
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// A null array gives an empty list, which DoGetProps takes as a request for every property.
std::vector<ULONG> TagsOf(LPSPropTagArray tags) {
  std::vector<ULONG> list;
  if (tags)
    for (ULONG i = 0; i < tags->cValues; ++i) list.push_back(tags->aulPropTag[i]);
  return list;
}

}  // namespace

// ---- CPropHolder ----
HRESULT CPropHolder::DoGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                                LPSPropValue* values) {
  if (!count || !values) return MAPI_E_INVALID_PARAMETER;
  *count = 0;
  *values = nullptr;
  // With a null tag array every working property is listed, UTF-16 ones asked as 8-bit unless
  // MAPI_UNICODE is set: a stored PR_SUBJECT_W then comes back as PR_SUBJECT_A through the ANSI
  // code page. Hidden properties in that list come back as MAPI_E_NOT_FOUND errors.
  std::vector<ULONG> list = TagsOf(tags);
  if (!tags) {
    for (const Prop& p : WorkingProps()) {
      ULONG type = PROP_TYPE(p.tag);
      if (type == PT_UNICODE && !(flags & MAPI_UNICODE)) type = PT_STRING8;
      list.push_back(CHANGE_PROP_TYPE(p.tag, type));
    }
  }
  // Sources in order: a hidden id is missing, a computed value overrides a stored one, and a
  // stored value overrides a derived one, so a stored PR_ENTRYID is not seen while the message
  // computes its own.
  auto lookup = [this](ULONG tag, Prop* p) {
    if (Hidden(PROP_ID(tag))) return false;
    Prop computed;
    if (Computed(PROP_ID(tag), &computed)) return ConvertProp(computed, PROP_TYPE(tag), p);
    const Prop* stored = FindProp(WorkingProps(), PROP_ID(tag));
    if (stored) return ConvertProp(*stored, PROP_TYPE(tag), p);
    return Derived(PROP_ID(tag), &computed) && ConvertProp(computed, PROP_TYPE(tag), p);
  };
  return NewValues(list, lookup, count, values);
}

// Lists only stored properties, each in its kept type; computed and derived ones are never listed.
HRESULT CPropHolder::DoGetPropList(ULONG flags, LPSPropTagArray* tags) {
  if (!tags) return MAPI_E_INVALID_PARAMETER;
  std::vector<ULONG> list;
  for (const Prop& p : WorkingProps())
    if (!Hidden(PROP_ID(p.tag))) list.push_back(p.tag);
  return NewTagArray(list, tags);
}

// Applies values in order and stops at the first it cannot read, the earlier ones staying set; no
// problem array is ever returned. A property id of 0 is refused.
HRESULT CPropHolder::DoSetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (!values && count) return MAPI_E_INVALID_PARAMETER;
  // Access is checked before any value is applied, so a read-only object changes nothing.
  if (!Writable()) return MAPI_E_NO_ACCESS;
  for (ULONG i = 0; i < count; ++i) {
    Prop p;
    if (PROP_ID(values[i].ulPropTag) == 0 || !ReadValue(values[i], &p))
      return MAPI_E_INVALID_PARAMETER;
    SetProp(WorkingProps(), p);
    PropChanged(PROP_ID(p.tag));
  }
  return S_OK;
}

// Removing an id that is not there still succeeds and still reports the change through
// PropChanged.
HRESULT CPropHolder::DoDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) {
  if (problems) *problems = nullptr;
  if (!tags) return MAPI_E_INVALID_PARAMETER;
  if (!Writable()) return MAPI_E_NO_ACCESS;
  for (ULONG tag : TagsOf(tags)) {
    RemoveProp(WorkingProps(), PROP_ID(tag));
    PropChanged(PROP_ID(tag));
  }
  return S_OK;
}

// Each name found, or created under MAPI_CREATE, comes back as its id with type PT_UNSPECIFIED; a
// name without a GUID, or not found without MAPI_CREATE, becomes PROP_TAG(PT_ERROR, 0), and the
// call then returns MAPI_W_ERRORS_RETURNED.
HRESULT CPropHolder::DoGetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags,
                                       LPSPropTagArray* tags) {
  if (!tags || (count && !names)) return MAPI_E_INVALID_PARAMETER;
  *tags = nullptr;
  if (!count) return MAPI_E_TOO_BIG;  // asking for every name: not kept
  std::vector<ULONG> list;
  bool errors = false;
  for (ULONG i = 0; i < count; ++i) {
    const MAPINAMEID* n = names[i];
    ULONG id = 0;
    if (n && n->lpguid) {
      bool isString = n->ulKind == MNID_STRING;
      // A string name with a null name pointer is registered as the empty name.
      id = NamedPropId(*n->lpguid, isString,
                       isString && n->Kind.lpwstrName ? n->Kind.lpwstrName : L"",
                       isString ? 0 : n->Kind.lID, (flags & MAPI_CREATE) != 0);
    }
    if (!id) errors = true;
    list.push_back(id ? PROP_TAG(PT_UNSPECIFIED, id) : PROP_TAG(PT_ERROR, 0));
  }
  HRESULT hr = NewTagArray(list, tags);
  if (FAILED(hr)) return hr;
  return errors ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// Gives the bytes a stream starts with: the stored or derived value converted to the stream's
// type, UTF-16 as raw wchar_t bytes, so L"ab" starts a PT_UNICODE stream with 4 bytes. writable
// reports whether MAPI_MODIFY was asked.
HRESULT CPropHolder::StreamBytes(ULONG tag, ULONG flags, std::string* bytes, bool* writable) {
  ULONG type = PROP_TYPE(tag);
  if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE)
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  // Creating is a change: it comes with MAPI_MODIFY or not at all.
  if ((flags & MAPI_CREATE) && !(flags & MAPI_MODIFY)) return MAPI_E_INVALID_PARAMETER;
  *writable = (flags & MAPI_MODIFY) != 0;
  if (*writable && !Writable()) return MAPI_E_NO_ACCESS;
  bytes->clear();
  if (flags & MAPI_CREATE) return S_OK;  // made, or emptied
  // A hidden id is neither stored nor derived for a stream, just as DoGetProps treats it as
  // missing.
  const Prop* stored = Hidden(PROP_ID(tag)) ? nullptr : FindProp(WorkingProps(), PROP_ID(tag));
  Prop derived;
  if (!stored && !Hidden(PROP_ID(tag)) && Derived(PROP_ID(tag), &derived)) stored = &derived;
  if (!stored) return MAPI_E_NOT_FOUND;
  // Text kept in 8 bits has no UTF-16 stream.
  if (type == PT_UNICODE && PROP_TYPE(stored->tag) == PT_STRING8) return MAPI_E_NOT_FOUND;
  Prop converted;
  if (!ConvertProp(*stored, type, &converted)) return MAPI_E_NOT_FOUND;
  // The byte count is characters times sizeof(wchar_t); CPropStream::Commit divides it back.
  if (type == PT_UNICODE)
    bytes->assign(reinterpret_cast<const char*>(converted.text.data()),
                  converted.text.size() * sizeof(wchar_t));
  else
    *bytes = std::move(converted.bytes);
  return S_OK;
}

// The stream keeps the holder's COM object alive through the reference from Self(), and
// PrepareStream lets a holder adjust it before the caller sees it: CAttach ties the attachment
// data stream's gate to the record.
HRESULT CPropHolder::OpenStream(ULONG tag, ULONG flags, LPUNKNOWN* out) {
  std::string bytes;
  bool writable = false;
  HRESULT hr = StreamBytes(tag, flags, &bytes, &writable);
  if (FAILED(hr)) return hr;
  CComPtr<IUnknown> self(Self());
  auto* stream = new CPropStream(std::move(self), this, tag, std::move(bytes), writable);
  PrepareStream(tag, *stream);
  *out = static_cast<IStream*>(stream);
  return S_OK;
}

// ---- small helpers ----
Prop MakeNumber(ULONG tag, int64_t number) {
  // Only the field the tag's type uses is set; the rest keep a default Prop's values.
  Prop p;
  p.tag = tag;
  p.number = number;
  return p;
}

Prop MakeBinary(ULONG tag, std::string bytes) {
  Prop p;
  p.tag = tag;
  p.bytes = std::move(bytes);
  return p;
}

Prop MakeText(ULONG tag, std::wstring text) {
  Prop p;
  p.tag = tag;
  p.text = std::move(text);
  return p;
}

// Read-only when the mask lacks STORE_MODIFY_OK or carries STORE_READONLY, so a mask of 0 is
// read-only.
bool StoreIsReadOnly(ULONG supportMask) {
  return !(supportMask & STORE_MODIFY_OK) || (supportMask & STORE_READONLY);
}

namespace {

// Little-endian: Le32(1) gives the bytes 01 00 00 00.
std::string Le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// Bytes of an attachment's data: its binary, or an OLE object's native data.
int64_t DataSize(const std::vector<Prop>& props) {
  // Counts the data property's bytes whether it is binary or object data; any other type, or no
  // data property, gives 0.
  const Prop* data = FindProp(props, PROP_ID(PR_ATTACH_DATA_BIN));
  ULONG type = data ? PROP_TYPE(data->tag) : PT_UNSPECIFIED;
  return type == PT_BINARY || type == PT_OBJECT ? static_cast<int64_t>(data->bytes.size()) : 0;
}

}  // namespace

// "ATTR" then the number's four little-endian bytes, so attachment 2 has "ATTR" 02 00 00 00; the
// table rows and CAttach's computed PR_RECORD_KEY use the same key.
std::string AttachRecordKey(ULONG num) { return "ATTR" + Le32(num); }

// ---- CMessage ----
CMessage::CMessage(std::shared_ptr<MessageRecord> record, bool writable)
    : record_(std::move(record)), working_(record_->saved), writable_(writable) {}

// An attached message has no record: it works on a copy of the attachment's embedded data and
// reaches the store's record through its parent. The record form copies record->saved into
// working_, so changes stay apart from the record until Save.
CMessage::CMessage(CComPtr<CAttach> parent, MessageData data, bool writable)
    : parent_(std::move(parent)), working_(std::move(data)), writable_(writable) {}

// The shared body stream was made without a keepAlive reference, so it holds no reference to this
// message and is detached here while callers may still hold it.
CMessage::~CMessage() {
  if (sharedBody_) sharedBody_->Detach();
}

// Walks up through attachments to the top message's record, which holds the save state and the
// counters: a message attached inside an attachment of message M gives M's record.
std::shared_ptr<MessageRecord> CMessage::Root() {
  return record_ ? record_ : parent_->Owner()->Root();
}

// Both the object's own flag and the store's support mask must allow writes; an attached message
// depends on its flag alone.
bool CMessage::Writable() const {
  return writable_ && !(record_ && StoreIsReadOnly(record_->supportMask));
}

// Removes one entry only, so an attachment opened twice stays locked against DeleteAttach until
// both objects are gone.
void CMessage::AttachmentClosed(ULONG num) {
  auto it = std::find(openAttachments_.begin(), openAttachments_.end(), num);
  if (it != openAttachments_.end()) openAttachments_.erase(it);
}

HRESULT CMessage::GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                           LPSPropValue* values) noexcept {
  // Every GetProps on a top message counts once, whatever it asks and even when it fails; an
  // attached message's reads are not counted.
  if (record_) ++record_->propReads;
  return DoGetProps(tags, flags, count, values);
}

bool CMessage::Computed(ULONG id, Prop* out) {
  if (!record_) return false;  // an attached message has neither
  // The entry id is the UTF-8 form of the record's entryId without terminator, so L"m1" gives 2
  // bytes; with the entryId fault the id falls through to a stored PR_ENTRYID, if any.
  if (id == PROP_ID(PR_ENTRYID) && !working_.faults.entryId) {
    out->tag = PR_ENTRYID;
    int n = WideCharToMultiByte(CP_UTF8, 0, record_->entryId.c_str(), -1, nullptr, 0, nullptr,
                                nullptr);
    // n includes the terminator, hence n - 1 bytes; an empty entryId or a failed measure (n of 0
    // or 1) gives an empty id.
    out->bytes.assign(n > 1 ? n - 1 : 0, '\0');
    if (n > 1)
      WideCharToMultiByte(CP_UTF8, 0, record_->entryId.c_str(), -1, &out->bytes[0], n, nullptr,
                          nullptr);
    return true;
  }
  if (id == PROP_ID(PR_STORE_ENTRYID)) {
    *out = MakeBinary(PR_STORE_ENTRYID, Store().StoreOf(record_->folderId));
    return true;
  }
  if (id == PROP_ID(PR_STORE_SUPPORT_MASK)) {
    out->tag = PR_STORE_SUPPORT_MASK;
    out->number = record_->supportMask;
    return true;
  }
  // A message in no folder, or with the parentEntryId fault, has no computed parent entry id.
  if (id == PROP_ID(PR_PARENT_ENTRYID) && !record_->folderId.empty() &&
      !working_.faults.parentEntryId) {
    out->tag = PR_PARENT_ENTRYID;
    out->bytes = record_->folderId;
    out->text.clear();
    return true;
  }
  return false;
}

bool CMessage::Derived(ULONG id, Prop* out) {
  // Only with the noNativeBody fault: PR_RTF_IN_SYNC is 1 for a plain-text or RTF native body and
  // 0 for an HTML one. A NativeBodyOf of 0 means no body is known, and the property is then
  // missing.
  if (id == PROP_ID(PR_RTF_IN_SYNC) && Store().Faults().noNativeBody) {
    ULONG native = NativeBodyOf(working_.props);
    if (!native) return false;
    *out = MakeNumber(PR_RTF_IN_SYNC, native != kNativeHtml);
    return true;
  }
  // A message whose native body was never named (loaded so) names the one
  // the store takes as native, as a store computes the property.
  if (id == PROP_ID(kNativeBodyTag)) {
    ULONG native = NativeBodyOf(working_.props);
    if (!native) return false;
    *out = MakeNumber(kNativeBodyTag, native);
    return true;
  }
  // Any other id may be derived from the kept bodies by DeriveBody.
  return DeriveBody(working_.props, id, out);
}

// A store that does not expose PR_NATIVE_BODY_INFO is an older one: it
// keeps HTML only for a message whose body is HTML, and says through
// PR_RTF_IN_SYNC whether its RTF follows the plain text.
bool CMessage::Hidden(ULONG id) {
  // Without the noNativeBody fault nothing is hidden.
  if (!Store().Faults().noNativeBody) return false;
  if (id == PROP_ID(kNativeBodyTag)) return true;
  // Under the fault the HTML body is shown only when it is the native body: a message holding HTML
  // and plain text with a plain native body shows no HTML property.
  return id == PROP_ID(kHtmlTag) && NativeBodyOf(working_.props) != kNativeHtml;
}

// Compares whole tags, so the same id opened in another type commits normally.
bool CMessage::CommitFails(ULONG tag) {
  const auto& tags = working_.faults.commitStream;
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

HRESULT CMessage::Open(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out) {
  // Only IStream opens get the fault and shared-body handling; other interfaces go to the base
  // class.
  if (!IsEqualIID(iid, IID_IStream)) return CMapiProp<IMessage>::Open(tag, iid, flags, out);
  const auto& failing = working_.faults.openStream;
  if (std::find(failing.begin(), failing.end(), tag) != failing.end()) return MAPI_E_CALL_FAILED;
  // A store that keeps one body hands out the HTML body's stream for the
  // 8-bit plain body too, the same object every time.
  bool shared = tag == kBodyHtmlATag ||
                (tag == PR_BODY_A && FindProp(working_.props, PROP_ID(kHtmlTag)));
  // Without the store's shared setting, or for any other tag, every Open gets a stream of its own.
  // In the shared case the bytes always come from kBodyHtmlATag, so PR_BODY_A opened on a message
  // with HTML yields the HTML bytes.
  if (!shared || !Root()->sharedBodyStream) return OpenStream(tag, flags, out);
  std::string bytes;
  bool writable = false;
  // Access flags and the body's presence are checked on every open even when the existing stream
  // is reused; the bytes only seed a new one.
  HRESULT hr = StreamBytes(kBodyHtmlATag, flags, &bytes, &writable);
  if (FAILED(hr)) return hr;
  if (!sharedBody_) {
    // Kept by the message, so it does not keep the message alive.
    sharedBody_ = CComPtr<CPropStream>::Attach(
        new CPropStream(CComPtr<IUnknown>(), this, kBodyHtmlATag, std::move(bytes), writable));
  } else {
    // The one object, opened again: for writing now, or emptied.
    if (writable) sharedBody_->AllowWrites();
    if (flags & MAPI_CREATE) sharedBody_->Empty();
  }
  // The reference handed to the caller; sharedBody_ keeps its own.
  sharedBody_->AddRef();
  *out = static_cast<IStream*>(sharedBody_.Get());
  return S_OK;
}

// Called from CAttach::Save: replaces the attachment with the same number, or adds it when it is
// new. It reaches only working_; the message must still be saved.
void CMessage::AttachmentSaved(const AttachData& data) {
  for (AttachData& a : working_.attachments) {
    if (a.num == data.num) {
      a = data;
      return;
    }
  }
  // Made by CreateAttach: it joins the message with its first save.
  working_.attachments.push_back(data);
}

HRESULT CMessage::Save(ULONG flags) {
  if (record_) {
    // Every call records its flags, failed or not.
    record_->saveFlags.push_back(flags);
    // Access is checked before the injected failures, so a read-only message fails with
    // MAPI_E_NO_ACCESS without using one up. With saveFailures at 2, the first two writable saves
    // return MAPI_E_CALL_FAILED and count in failedSaves, and the third copies working_ into
    // saved.
    if (!Writable()) {
      ++record_->failedSaves;
      return MAPI_E_NO_ACCESS;
    }
    if (record_->saveFailures > 0) {
      --record_->saveFailures;
      ++record_->failedSaves;
      return MAPI_E_CALL_FAILED;
    }
    record_->saved = working_;
  } else {
    if (!Writable()) return MAPI_E_NO_ACCESS;
    // The attached message's data goes into its parent attachment, which keeps it only after the
    // attachment and then the top message are saved.
    parent_->MessageSaved(working_);
  }
  // Saved without KEEP_OPEN_READWRITE, a message takes no further changes.
  if (!(flags & KEEP_OPEN_READWRITE)) writable_ = false;
  return S_OK;
}

// A snapshot of the attachments in working_ at call time: attachments added or deleted later are
// not seen by this table.
HRESULT CMessage::GetAttachmentTable(ULONG flags, LPMAPITABLE* table) noexcept {
  if (!table) return MAPI_E_INVALID_PARAMETER;
  *table = nullptr;
  if (flags & ~(MAPI_UNICODE | MAPI_DEFERRED_ERRORS)) return MAPI_E_UNKNOWN_FLAGS;
  if (working_.faults.attachmentTable) return MAPI_E_CALL_FAILED;
  std::vector<std::vector<Prop>> rows;
  for (const AttachData& a : working_.attachments) {
    // A row holds what describes the attachment, not its content.
    std::vector<Prop> row;
    for (const Prop& p : a.props)
      if (PROP_ID(p.tag) != PROP_ID(PR_ATTACH_DATA_BIN)) row.push_back(p);
    SetProp(row, MakeNumber(PR_ATTACH_NUM, a.num));
    // The size is always computed from the data property, so a stored PR_ATTACH_SIZE is replaced.
    SetProp(row, MakeNumber(PR_ATTACH_SIZE, DataSize(a.props)));
    // Instance keys are the 1-based row position: the third row gets 03 00 00 00.
    SetProp(row, MakeBinary(PR_INSTANCE_KEY, Le32(static_cast<uint32_t>(rows.size() + 1))));
    SetProp(row, MakeBinary(PR_RECORD_KEY, AttachRecordKey(a.num)));
    // Outlook's mark for an attachment without a place in the body.
    if (!FindProp(row, PROP_ID(PR_RENDERING_POSITION)))
      SetProp(row, MakeNumber(PR_RENDERING_POSITION, -1));
    // With the methodColumn fault a reader asking for PR_ATTACH_METHOD gets a MAPI_E_NOT_FOUND
    // error value in that row.
    if (a.faults.methodColumn)
      row.erase(std::remove_if(row.begin(), row.end(),
                               [](const Prop& p) { return PROP_ID(p.tag) == PROP_ID(PR_ATTACH_METHOD); }),
                row.end());
    rows.push_back(std::move(row));
  }
  // Only the columns every attachment table has; a reader picks the rest
  // with SetColumns.
  auto* result = new CTable(std::move(rows),
                            {PR_ATTACH_NUM, PR_INSTANCE_KEY, PR_RECORD_KEY, PR_RENDERING_POSITION},
                            (flags & MAPI_UNICODE) ? PT_UNICODE : PT_STRING8);
  if (working_.faults.queryRows > 0) result->FailQueryRowsCall(working_.faults.queryRows);
  *table = result;
  return S_OK;
}

// Opens on a copy of the attachment's working data at call time; the new CAttach holds a reference
// to this message and locks the number against DeleteAttach while it lives. MAPI_MODIFY on a
// read-only message is refused, MAPI_BEST_ACCESS follows the message's access, and neither flag
// gives read-only.
HRESULT CMessage::OpenAttach(ULONG num, LPCIID, ULONG flags, LPATTACH* attach) noexcept {
  if (!attach) return MAPI_E_INVALID_PARAMETER;
  *attach = nullptr;
  if (flags & ~(MAPI_MODIFY | MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS)) return MAPI_E_UNKNOWN_FLAGS;
  for (const AttachData& a : working_.attachments) {
    if (a.num != num) continue;
    if (a.faults.openAttach) return MAPI_E_CALL_FAILED;
    // Read-write only when asked for; the best access is what the message has.
    bool writable = false;
    if (flags & MAPI_MODIFY) {
      if (!Writable()) return MAPI_E_NO_ACCESS;
      writable = true;
    } else if (flags & MAPI_BEST_ACCESS) {
      writable = Writable();
    }
    CComPtr<CMessage> self(this);
    *attach = new CAttach(std::move(self), a, writable);
    return S_OK;
  }
  return MAPI_E_NOT_FOUND;
}

// Numbers come from nextAttachNum and are not reused, even for an attachment never saved; the new
// attachment joins working_ only with its own Save. Interface and flags are ignored.
HRESULT CMessage::CreateAttach(LPCIID, ULONG, ULONG* num, LPATTACH* attach) noexcept {
  if (!attach) return MAPI_E_INVALID_PARAMETER;
  *attach = nullptr;
  if (!Writable()) return MAPI_E_NO_ACCESS;
  AttachData a;
  a.num = working_.nextAttachNum++;
  if (num) *num = a.num;
  CComPtr<CMessage> self(this);
  *attach = new CAttach(std::move(self), std::move(a), true);
  return S_OK;
}

// Checks in order: access, existence, whether the attachment is open, then the deleteAttach fault.
HRESULT CMessage::DeleteAttach(ULONG num, ULONG, LPMAPIPROGRESS, ULONG) noexcept {
  if (!Writable()) return MAPI_E_NO_ACCESS;
  auto& list = working_.attachments;
  auto it = std::find_if(list.begin(), list.end(), [num](const AttachData& a) { return a.num == num; });
  if (it == list.end()) return MAPI_E_NOT_FOUND;
  // An attachment still open (itself, or through a stream, storage or
  // attached message opened from it) is locked, as a store's storage of it
  // is: MAPI_E_NO_ACCESS, the answer to a change it may not make now.
  if (std::count(openAttachments_.begin(), openAttachments_.end(), num)) return MAPI_E_NO_ACCESS;
  if (it->faults.deleteAttach) return MAPI_E_CALL_FAILED;
  list.erase(it);
  return S_OK;
}

// Recipient tables and submission are not supported.
HRESULT CMessage::GetRecipientTable(ULONG, LPMAPITABLE*) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CMessage::ModifyRecipients(ULONG, LPADRLIST) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CMessage::SubmitMessage(ULONG) noexcept { return MAPI_E_NO_SUPPORT; }
// Succeeds without changing anything.
HRESULT CMessage::SetReadFlag(ULONG) noexcept { return S_OK; }

// ---- an OLE attachment's storage ----
namespace {

// CLSID_Package: the class of an OLE 1.0 packaged object.
constexpr CLSID kClsidPackage = {0x0003000C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The storage OLE keeps a packaged object in: its class, and the native
// data in "\1Ole10Native" as OLE 1.0 stores it (a 4-byte little-endian
// size, then the data). Handed out read-only.
HRESULT BuildOleStorage(const std::string& native, IStorage** out) {
  // Builds a compound file in memory, writes the class and the native data, commits, then opens
  // the same bytes again read-only; the building storage and stream are released at the end of the
  // inner block, before that reopen. Native data of 10 bytes makes a stream of 14.
  CComPtr<ILockBytes> bytes;
  // TRUE makes the lock bytes free their HGLOBAL when released, so the returned storage owns its
  // memory.
  if (FAILED(CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Out())))
    return MAPI_E_NOT_ENOUGH_MEMORY;
  {
    std::string content = Le32(static_cast<uint32_t>(native.size())) + native;
    CComPtr<IStorage> build;
    CComPtr<IStream> stream;
    ULONG written = 0;
    if (FAILED(StgCreateDocfileOnILockBytes(
            bytes.Get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, build.Out())) ||
        FAILED(WriteClassStg(build.Get(), kClsidPackage)) ||
        FAILED(build->CreateStream(L"\001Ole10Native",
                                   STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0,
                                   stream.Out())) ||
        FAILED(stream->Write(content.data(), static_cast<ULONG>(content.size()), &written)) ||
        written != content.size() || FAILED(build->Commit(STGC_DEFAULT)))
      return MAPI_E_CALL_FAILED;
  }
  if (FAILED(StgOpenStorageOnILockBytes(bytes.Get(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                        nullptr, 0, out)))
    return MAPI_E_CALL_FAILED;
  return S_OK;
}

// A stream of the storage, read through a gate as property streams are;
// it keeps the storage (and so the attachment) alive.
class CHeldStream final : public tarvixlib::CComObject<IStream> {
public:
  CHeldStream(CComPtr<IUnknown> keepAlive, CComPtr<IStream> inner, const CReadGate& gate)
      : keepAlive_(std::move(keepAlive)), inner_(std::move(inner)), gate_(gate) {}

  // Each call is capped by the gate to one piece, so a request for 1000 bytes may return fewer
  // with S_OK and the caller must loop; once the failAfter limit is reached it returns
  // STG_E_READFAULT. Only bytes actually read are counted.
  HRESULT STDMETHODCALLTYPE Read(void* data, ULONG size, ULONG* read) noexcept override {
    if (read) *read = 0;
    if (!data && size) return STG_E_INVALIDPOINTER;
    ULONG allowed = 0, got = 0;
    if (!gate_.Next(size, &allowed)) return STG_E_READFAULT;
    HRESULT hr = inner_->Read(data, allowed, &got);
    if (FAILED(hr)) return hr;
    gate_.Delivered(got);
    if (read) *read = got;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG size, ULONG* written) noexcept override {
    return inner_->Write(data, size, written);
  }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                 ULARGE_INTEGER* position) noexcept override {
    return inner_->Seek(move, origin, position);
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) noexcept override {
    return inner_->SetSize(size);
  }
  // Copies and clones would read past the gate.
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) noexcept override { return inner_->Commit(flags); }
  HRESULT STDMETHODCALLTYPE Revert() noexcept override { return inner_->Revert(); }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size,
                                       DWORD type) noexcept override {
    return inner_->LockRegion(offset, size, type);
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER size,
                                         DWORD type) noexcept override {
    return inner_->UnlockRegion(offset, size, type);
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) noexcept override {
    return inner_->Stat(stat, flags);
  }

private:
  CComPtr<IUnknown> keepAlive_;
  CComPtr<IStream> inner_;
  CReadGate gate_;
};

// The storage handed out for an OLE attachment: ole32's storage behind a
// holder that keeps the attachment alive while it is, and reads its
// streams through the attachment's gate.
class CHeldStorage final : public tarvixlib::CComObject<IStorage> {
public:
  CHeldStorage(CComPtr<IUnknown> keepAlive, CComPtr<IStorage> inner, const CReadGate& gate)
      : keepAlive_(std::move(keepAlive)), inner_(std::move(inner)), gate_(gate) {}

  // Each stream gets its own copy of the storage's gate, so each starts with a full failAfter
  // budget and the same piece sequence, all counting into the same record.
  HRESULT STDMETHODCALLTYPE OpenStream(LPCOLESTR name, void* reserved, DWORD mode, DWORD reserved2,
                                       IStream** out) noexcept override {
    if (!out) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    CComPtr<IStream> inner;
    HRESULT hr = inner_->OpenStream(name, reserved, mode, reserved2, inner.Out());
    if (FAILED(hr)) return hr;
    CComPtr<IUnknown> self(Unknown());
    *out = new CHeldStream(std::move(self), std::move(inner), gate_);
    return S_OK;
  }
  // A copy reads every stream it copies: counted, and refused where a
  // read fault would stop a reader.
  HRESULT STDMETHODCALLTYPE CopyTo(DWORD count, const IID* excludeIids, SNB excludeNames,
                                   IStorage* target) noexcept override {
    // Sums the sizes of the top-level streams the copy would take (excluded names and an excluded
    // IID_IStream left out; sub-storages not counted) and refuses the whole copy if that total
    // does not fit the gate's budget. With failAfter 100, a 14-byte native stream copies; with
    // failAfter 10 it is refused.
    uint64_t bytes = 0;
    bool streams = true;
    for (DWORD i = 0; excludeIids && i < count; ++i)
      if (IsEqualIID(excludeIids[i], IID_IStream)) streams = false;
    CComPtr<IEnumSTATSTG> elements;
    if (streams && SUCCEEDED(inner_->EnumElements(0, nullptr, 0, elements.Out()))) {
      STATSTG stat{};
      while (elements->Next(1, &stat, nullptr) == S_OK) {
        bool excluded = false;
        for (SNB n = excludeNames; n && *n; ++n)
          if (stat.pwcsName && lstrcmpW(*n, stat.pwcsName) == 0) excluded = true;
        if (stat.type == STGTY_STREAM && !excluded) bytes += stat.cbSize.QuadPart;
        // EnumElements allocates each name with the task allocator, so each is freed in turn.
        CoTaskMemFree(stat.pwcsName);
      }
    }
    // A copy of the gate, so the storage's own gate never changes; its Delivered still adds to the
    // record's counter, clamped to a ULONG.
    CReadGate gate = gate_;
    if (!gate.Allows(bytes)) return STG_E_READFAULT;
    HRESULT hr = inner_->CopyTo(count, excludeIids, excludeNames, target);
    if (SUCCEEDED(hr)) gate.Delivered(static_cast<ULONG>(std::min<uint64_t>(bytes, 0xFFFFFFFF)));
    return hr;
  }
  HRESULT STDMETHODCALLTYPE CreateStream(LPCOLESTR name, DWORD mode, DWORD reserved,
                                         DWORD reserved2, IStream** out) noexcept override {
    return inner_->CreateStream(name, mode, reserved, reserved2, out);
  }
  HRESULT STDMETHODCALLTYPE CreateStorage(LPCOLESTR name, DWORD mode, DWORD reserved,
                                          DWORD reserved2, IStorage** out) noexcept override {
    return inner_->CreateStorage(name, mode, reserved, reserved2, out);
  }
  HRESULT STDMETHODCALLTYPE OpenStorage(LPCOLESTR name, IStorage* priority, DWORD mode,
                                        SNB exclude, DWORD reserved,
                                        IStorage** out) noexcept override {
    return inner_->OpenStorage(name, priority, mode, exclude, reserved, out);
  }
  HRESULT STDMETHODCALLTYPE MoveElementTo(LPCOLESTR name, IStorage* target, LPCOLESTR newName,
                                          DWORD flags) noexcept override {
    return inner_->MoveElementTo(name, target, newName, flags);
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) noexcept override { return inner_->Commit(flags); }
  HRESULT STDMETHODCALLTYPE Revert() noexcept override { return inner_->Revert(); }
  HRESULT STDMETHODCALLTYPE EnumElements(DWORD reserved, void* reserved2, DWORD reserved3,
                                         IEnumSTATSTG** out) noexcept override {
    return inner_->EnumElements(reserved, reserved2, reserved3, out);
  }
  HRESULT STDMETHODCALLTYPE DestroyElement(LPCOLESTR name) noexcept override {
    return inner_->DestroyElement(name);
  }
  HRESULT STDMETHODCALLTYPE RenameElement(LPCOLESTR from, LPCOLESTR to) noexcept override {
    return inner_->RenameElement(from, to);
  }
  HRESULT STDMETHODCALLTYPE SetElementTimes(LPCOLESTR name, const FILETIME* created,
                                            const FILETIME* accessed,
                                            const FILETIME* modified) noexcept override {
    return inner_->SetElementTimes(name, created, accessed, modified);
  }
  HRESULT STDMETHODCALLTYPE SetClass(REFCLSID clsid) noexcept override {
    return inner_->SetClass(clsid);
  }
  HRESULT STDMETHODCALLTYPE SetStateBits(DWORD bits, DWORD mask) noexcept override {
    return inner_->SetStateBits(bits, mask);
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) noexcept override {
    return inner_->Stat(stat, flags);
  }

private:
  CComPtr<IUnknown> keepAlive_;
  CComPtr<IStorage> inner_;
  CReadGate gate_;
};

}  // namespace

// ---- CAttach ----
CAttach::CAttach(CComPtr<CMessage> message, AttachData data, bool writable)
    : message_(std::move(message)), working_(std::move(data)), writable_(writable) {
  // Registers the number in the message's openAttachments_, locking it against DeleteAttach until
  // the destructor removes it; message_ keeps the message alive meanwhile.
  message_->AttachmentOpened(working_.num);
}

CAttach::~CAttach() { message_->AttachmentClosed(working_.num); }

// These always override stored values: the number, the size of the data property and the record
// key from AttachRecordKey.
bool CAttach::Computed(ULONG id, Prop* out) {
  if (id == PROP_ID(PR_ATTACH_NUM)) {
    *out = MakeNumber(PR_ATTACH_NUM, working_.num);
    return true;
  }
  if (id == PROP_ID(PR_ATTACH_SIZE)) {
    *out = MakeNumber(PR_ATTACH_SIZE, DataSize(working_.props));
    return true;
  }
  if (id == PROP_ID(PR_RECORD_KEY)) {
    *out = MakeBinary(PR_RECORD_KEY, AttachRecordKey(working_.num));
    return true;
  }
  return false;
}

void CAttach::PrepareStream(ULONG tag, CPropStream& stream) {
  // Only attachment data streams are tied to the record and can fail; other streams' gates are not
  // tied to the record, so their reads are not counted.
  if (PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_BIN)) return;
  stream.Gate().CountInto(message_->Root());
  stream.Gate().FailAfter(working_.faults.readAfter);
}

void CAttach::PropChanged(ULONG id) {
  // Binary data, object data and an attached message are one property.
  if (id == PROP_ID(PR_ATTACH_DATA_OBJ)) working_.embedded.clear();
}

// An attached message's save replaces the one embedded entry and drops the data property under the
// same id, so the attachment then holds only that message.
void CAttach::MessageSaved(const MessageData& data) {
  working_.embedded.assign(1, data);
  RemoveProp(working_.props, PROP_ID(PR_ATTACH_DATA_OBJ));
}

// Hands the data to the message's working copy only; the top message must still be saved for the
// record to keep it.
HRESULT CAttach::Save(ULONG flags) {
  if (!writable_) return MAPI_E_NO_ACCESS;
  message_->AttachmentSaved(working_);
  // Saved without KEEP_OPEN_READWRITE, a message takes no further changes.
  if (!(flags & KEEP_OPEN_READWRITE)) writable_ = false;
  return S_OK;
}

HRESULT CAttach::Open(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out) {
  if (PROP_ID(tag) == PROP_ID(PR_ATTACH_DATA_OBJ) && IsEqualIID(iid, IID_IStorage))
    return OpenStorage(flags, out);
  // The attached message works on a copy of embedded[0]; its changes come back only through its
  // own Save, then this attachment's Save.
  if (PROP_ID(tag) == PROP_ID(PR_ATTACH_DATA_OBJ) && IsEqualIID(iid, IID_IMessage)) {
    // Read-only unless asked for writing, which a read-only attachment refuses.
    bool write = (flags & (MAPI_MODIFY | MAPI_CREATE)) != 0;
    if (write && !writable_) return MAPI_E_NO_ACCESS;
    if (flags & MAPI_CREATE) {
      // A new attached message in place of whatever the attachment held.
      RemoveProp(working_.props, PROP_ID(PR_ATTACH_DATA_OBJ));
      working_.embedded.assign(1, MessageData());
    } else if (working_.embedded.empty()) {
      // MAPI_E_INTERFACE_NOT_SUPPORTED when the property holds data that is not a message,
      // MAPI_E_NOT_FOUND when there is nothing.
      return FindProp(working_.props, PROP_ID(PR_ATTACH_DATA_OBJ)) ? MAPI_E_INTERFACE_NOT_SUPPORTED
                                                                   : MAPI_E_NOT_FOUND;
    }
    CComPtr<CAttach> self(this);
    *out = static_cast<IMessage*>(new CMessage(std::move(self), working_.embedded[0], write));
    return S_OK;
  }
  return CMapiProp<IAttach>::Open(tag, iid, flags, out);
}

HRESULT CAttach::OpenStorage(ULONG flags, LPUNKNOWN* out) {
  bool write = (flags & (MAPI_MODIFY | MAPI_CREATE)) != 0;
  if (write && !writable_) return MAPI_E_NO_ACCESS;
  const Prop* data = FindProp(working_.props, PROP_ID(PR_ATTACH_DATA_OBJ));
  // An attachment with an attached message and no object data gives
  // MAPI_E_INTERFACE_NOT_SUPPORTED; one with neither gives MAPI_E_NOT_FOUND.
  if (!data || PROP_TYPE(data->tag) != PT_OBJECT)
    return data || !working_.embedded.empty() ? MAPI_E_INTERFACE_NOT_SUPPORTED : MAPI_E_NOT_FOUND;
  // Changes to an OLE object would not be kept: it is only handed out to read.
  if (write) return MAPI_E_NO_SUPPORT;
  CComPtr<IStorage> storage;
  HRESULT hr = BuildOleStorage(data->bytes, storage.Out());
  if (FAILED(hr)) return hr;
  // A fresh gate seeded with the object's id, so each open follows the same piece sequence and has
  // a full budget.
  CReadGate gate(PROP_ID(PR_ATTACH_DATA_OBJ));
  gate.CountInto(message_->Root());
  gate.FailAfter(working_.faults.readAfter);
  // The storage holds this attachment, and through it the message, for as long as the caller keeps
  // the storage.
  CComPtr<IUnknown> self(Self());
  *out = static_cast<IStorage*>(new CHeldStorage(std::move(self), std::move(storage), gate));
  return S_OK;
}

// ---- CTable ----
CTable::CTable(std::vector<std::vector<Prop>> rows, std::vector<ULONG> columns, ULONG stringType)
    : rows_(std::move(rows)), columns_(std::move(columns)), stringType_(stringType) {}

HRESULT CTable::GetLastError(HRESULT, ULONG, LPMAPIERROR*) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CTable::Advise(ULONG, LPMAPIADVISESINK, ULONG*) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CTable::Unadvise(ULONG) noexcept { return MAPI_E_NO_SUPPORT; }
// The rows were fixed when the table was made, so it is always complete and a snapshot.
HRESULT CTable::GetStatus(ULONG* status, ULONG* type) noexcept {
  if (status) *status = TBLSTAT_COMPLETE;
  if (type) *type = TBLTYPE_SNAPSHOT;
  return S_OK;
}
// Replaces the columns in the order given, with no check of the tags; flags are ignored.
HRESULT CTable::SetColumns(LPSPropTagArray columns, ULONG) noexcept {
  if (!columns) return MAPI_E_INVALID_PARAMETER;
  columns_ = TagsOf(columns);
  return S_OK;
}
HRESULT CTable::QueryColumns(ULONG, LPSPropTagArray* columns) noexcept {
  if (!columns) return MAPI_E_INVALID_PARAMETER;
  return NewTagArray(columns_, columns);
}
HRESULT CTable::GetRowCount(ULONG, ULONG* count) noexcept {
  if (!count) return MAPI_E_INVALID_PARAMETER;
  *count = static_cast<ULONG>(rows_.size());
  return S_OK;
}
// Clamps to between 0 and the row count, and sought reports the rows actually moved: with 3 rows,
// at row 2, a count of 5 ends at 3 with sought 1. Any bookmark other than the three fixed ones
// gives MAPI_E_INVALID_BOOKMARK.
HRESULT CTable::SeekRow(BOOKMARK origin, LONG count, LONG* sought) noexcept {
  int64_t start = origin == BOOKMARK_BEGINNING ? 0
                  : origin == BOOKMARK_END     ? static_cast<int64_t>(rows_.size())
                  : origin == BOOKMARK_CURRENT ? static_cast<int64_t>(position_)
                                               : -1;
  if (start < 0) return MAPI_E_INVALID_BOOKMARK;
  int64_t target = std::clamp<int64_t>(start + count, 0, static_cast<int64_t>(rows_.size()));
  if (sought) *sought = static_cast<LONG>(target - start);
  position_ = static_cast<size_t>(target);
  return S_OK;
}
HRESULT CTable::SeekRowApprox(ULONG, ULONG) noexcept { return MAPI_E_NO_SUPPORT; }
// The fraction is the current row over the row count.
HRESULT CTable::QueryPosition(ULONG* row, ULONG* num, ULONG* den) noexcept {
  if (row) *row = static_cast<ULONG>(position_);
  if (num) *num = static_cast<ULONG>(position_);
  if (den) *den = static_cast<ULONG>(rows_.size());
  return S_OK;
}
HRESULT CTable::FindRow(LPSRestriction, BOOKMARK, ULONG) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CTable::Restrict(LPSRestriction, ULONG) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CTable::CreateBookmark(BOOKMARK*) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CTable::FreeBookmark(BOOKMARK) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CTable::SortTable(LPSSortOrderSet, ULONG) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CTable::QuerySortOrder(LPSSortOrderSet*) noexcept { return MAPI_E_NO_SUPPORT; }

// Hands out up to count rows from the current position and moves past them; each row is its own
// MAPI buffer hung in the row set.
HRESULT CTable::QueryRows(LONG count, ULONG, LPSRowSet* rows) noexcept {
  if (!rows || count < 0) return MAPI_E_INVALID_PARAMETER;
  *rows = nullptr;
  // Calls are counted from 1 and only the call equal to failQueryRows_ fails: with 2 the second
  // call fails and the third works.
  if (++queryRowsCalls_ == failQueryRows_) return MAPI_E_CALL_FAILED;
  // position_ never passes the row count, since SeekRow clamps and this adds at most the rows
  // left, so the subtraction does not wrap; at the end, or for a count of 0, an empty set comes
  // back.
  size_t n = std::min(rows_.size() - position_, static_cast<size_t>(count));
  void* mem;
  if (AllocateBuffer(CbNewSRowSet(n ? n : 1), &mem) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* set = static_cast<LPSRowSet>(mem);
  set->cRows = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::vector<Prop>& row = rows_[position_ + i];
    // Text columns come in the table's string type whatever the column asks: in a MAPI_UNICODE
    // table PR_DISPLAY_NAME_A comes back as PR_DISPLAY_NAME_W.
    auto lookup = [this, &row](ULONG tag, Prop* p) {
      const Prop* stored = FindProp(row, PROP_ID(tag));
      if (!stored) return false;
      ULONG wanted = PROP_TYPE(tag), have = PROP_TYPE(stored->tag);
      bool text = have == PT_STRING8 || have == PT_UNICODE;
      bool asText = wanted == PT_UNSPECIFIED || wanted == PT_STRING8 || wanted == PT_UNICODE;
      if (stringType_ != PT_UNSPECIFIED && text && asText) wanted = stringType_;
      return ConvertProp(*stored, wanted, p);
    };
    ULONG values = 0;
    LPSPropValue props = nullptr;
    // NewValues fails only when its buffer cannot be allocated; the rows built so far and the set
    // are then freed.
    if (FAILED(NewValues(columns_, lookup, &values, &props))) {
      for (ULONG k = 0; k < set->cRows; ++k) FreeBuffer(set->aRow[k].lpProps);
      FreeBuffer(set);
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    set->aRow[i].ulAdrEntryPad = 0;
    set->aRow[i].cValues = values;
    set->aRow[i].lpProps = props;
    set->cRows = static_cast<ULONG>(i + 1);
  }
  position_ += n;
  *rows = set;
  return S_OK;
}

// The table is complete when made, so there is nothing to abort or wait for.
HRESULT CTable::Abort() noexcept { return S_OK; }
HRESULT CTable::ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CTable::CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CTable::WaitForCompletion(ULONG, ULONG, ULONG*) noexcept { return S_OK; }
HRESULT CTable::GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CTable::SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) noexcept {
  return MAPI_E_NO_SUPPORT;
}

// ---- CReadGate ----
CReadGate::CReadGate(ULONG seed) : random_((seed * 2654435761u) | 1u) {}

// Hands out pieces of 1 to kMaxPiece bytes from the xorshift state, capped to the size asked and
// to the bytes left before failAfter; a negative failAfter means no limit. With failAfter 10 and 8
// delivered at most 2 bytes are allowed, and the next call returns false; a request of 0 bytes is
// allowed 0.
bool CReadGate::Next(ULONG size, ULONG* allowed) {
  *allowed = 0;
  if (failAfter_ >= 0 && delivered_ >= static_cast<uint64_t>(failAfter_)) return false;
  // xorshift: the same sizes on every run, varying from call to call.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 17;
  random_ ^= random_ << 5;
  uint64_t n = std::min<uint64_t>(size, random_ % kMaxPiece + 1);
  if (failAfter_ >= 0) n = std::min<uint64_t>(n, static_cast<uint64_t>(failAfter_) - delivered_);
  *allowed = static_cast<ULONG>(n);
  return true;
}

// Adds to the gate's own total and, once CountInto tied it to a record, to that record's
// attachmentReads.
void CReadGate::Delivered(ULONG bytes) {
  delivered_ += bytes;
  if (record_) record_->attachmentReads += static_cast<long>(bytes);
}

// True when the whole amount fits in what is left before failAfter.
bool CReadGate::Allows(uint64_t bytes) const {
  return failAfter_ < 0 || delivered_ + bytes <= static_cast<uint64_t>(failAfter_);
}

// ---- CPropStream ----
namespace {
// The memory of the stream released last, for the next stream to take.
std::atomic<void*> g_releasedStream{nullptr};
}  // namespace

void* CPropStream::operator new(size_t size) {
  // A block kept by operator delete is reused before any new allocation.
  if (void* memory = g_releasedStream.exchange(nullptr)) return memory;
  if (void* memory = std::malloc(size)) return memory;
  throw std::bad_alloc();
}

// GCC 12 takes the malloc'd block for one of the global operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void CPropStream::operator delete(void* memory) noexcept {
  // Keeps the block only when the slot is empty and frees it otherwise, so at most one block is
  // ever held.
  void* none = nullptr;
  // The class is final: every block here has the one size.
  if (!g_releasedStream.compare_exchange_strong(none, memory)) std::free(memory);
}
#pragma GCC diagnostic pop

// committed_ starts as the opened bytes, so Revert before any Commit returns to them; the gate is
// seeded with the tag.
CPropStream::CPropStream(CComPtr<IUnknown> keepAlive, CPropHolder* holder, ULONG tag,
                         std::string bytes, bool writable)
    : keepAlive_(std::move(keepAlive)),
      holder_(holder),
      tag_(tag),
      bytes_(std::move(bytes)),
      committed_(bytes_),
      writable_(writable),
      gate_(tag) {}

// Paced by the gate like attachment streams; at or past the end it returns S_OK with 0 bytes read,
// the usual end-of-stream signal.
HRESULT CPropStream::Read(void* data, ULONG size, ULONG* read) noexcept {
  if (read) *read = 0;
  if (!data && size) return STG_E_INVALIDPOINTER;
  ULONG allowed = 0;
  if (!gate_.Next(size, &allowed)) return STG_E_READFAULT;
  size_t n = position_ < bytes_.size() ? std::min<size_t>(allowed, bytes_.size() - position_) : 0;
  if (n) std::memcpy(data, bytes_.data() + position_, n);
  position_ += n;
  gate_.Delivered(static_cast<ULONG>(n));
  if (read) *read = static_cast<ULONG>(n);
  return S_OK;
}

// Grows the buffer as needed, zero-filling a gap after a seek past the end: at position 10 on 4
// bytes, writing 2 bytes gives 12 with 6 zeros between. Nothing reaches the holder until Commit.
HRESULT CPropStream::Write(const void* data, ULONG size, ULONG* written) noexcept {
  if (written) *written = 0;
  if (!writable_) return STG_E_ACCESSDENIED;
  if (!data && size) return STG_E_INVALIDPOINTER;
  if (position_ + size > bytes_.size()) bytes_.resize(position_ + size);
  if (size) std::memcpy(&bytes_[position_], data, size);
  position_ += size;
  if (written) *written = size;
  return S_OK;
}

// A position past the end is allowed, as IStream allows it; a negative target or an unknown origin
// gives STG_E_INVALIDFUNCTION.
HRESULT CPropStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) noexcept {
  int64_t base = origin == STREAM_SEEK_SET   ? 0
                 : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position_)
                 : origin == STREAM_SEEK_END ? static_cast<int64_t>(bytes_.size())
                                             : -1;
  if (base < 0) return STG_E_INVALIDFUNCTION;
  int64_t target = base + move.QuadPart;
  if (target < 0) return STG_E_INVALIDFUNCTION;
  position_ = static_cast<size_t>(target);
  if (position) position->QuadPart = position_;
  return S_OK;
}

// Sizes above 0x7FFFFFFF are refused; the position is kept, so a later Read past the new end
// returns 0 bytes.
HRESULT CPropStream::SetSize(ULARGE_INTEGER size) noexcept {
  if (!writable_) return STG_E_ACCESSDENIED;
  if (size.QuadPart > 0x7FFFFFFF) return STG_E_MEDIUMFULL;
  bytes_.resize(static_cast<size_t>(size.QuadPart));
  return S_OK;
}

HRESULT CPropStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) noexcept {
  return E_NOTIMPL;
}

// Writes into the holder's working properties only; the holder's Save is still needed for the
// store to keep the change.
HRESULT CPropStream::Commit(DWORD) noexcept {
  if (!writable_) return STG_E_ACCESSDENIED;
  if (!holder_) return STG_E_REVERTED;  // its object is gone
  if (holder_->CommitFails(tag_)) return MAPI_E_CALL_FAILED;
  Prop p;
  p.tag = tag_;
  if (PROP_TYPE(tag_) == PT_UNICODE)
    p.text.assign(reinterpret_cast<const wchar_t*>(bytes_.data()), bytes_.size() / sizeof(wchar_t));
  else
    p.bytes = bytes_;
  // The property stays in the type it is kept in (a UTF-16 body written
  // through its 8-bit view stays UTF-16, the HTML body keeps its type);
  // only UTF-16 text written over 8-bit text makes it UTF-16.
  const Prop* stored = FindProp(holder_->WorkingProps(), PROP_ID(tag_));
  Prop kept;
  // A PT_BINARY HTML body committed through its 8-bit stream stays PT_BINARY, and a UTF-16 body
  // written through PR_BODY_A is converted back to UTF-16 through the ANSI code page.
  if (stored && PROP_TYPE(tag_) != PT_UNICODE && PROP_TYPE(stored->tag) != PROP_TYPE(tag_) &&
      ConvertProp(p, PROP_TYPE(stored->tag), &kept))
    p = std::move(kept);
  SetProp(holder_->WorkingProps(), p);
  holder_->PropChanged(PROP_ID(tag_));
  // From here on Revert returns to this commit.
  committed_ = bytes_;
  return S_OK;
}

// Returns to the last committed bytes even on a read-only stream, where they never changed.
HRESULT CPropStream::Revert() noexcept {
  bytes_ = committed_;
  return S_OK;
}
// Region locking is not supported.
HRESULT CPropStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) noexcept {
  return STG_E_INVALIDFUNCTION;
}
HRESULT CPropStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) noexcept {
  return STG_E_INVALIDFUNCTION;
}

// No name is given; the size is the current buffer, uncommitted writes included.
HRESULT CPropStream::Stat(STATSTG* stat, DWORD) noexcept {
  if (!stat) return STG_E_INVALIDPOINTER;
  std::memset(stat, 0, sizeof *stat);
  stat->type = STGTY_STREAM;
  stat->cbSize.QuadPart = bytes_.size();
  stat->grfMode = writable_ ? STGM_READWRITE : STGM_READ;
  return S_OK;
}

// A clone would read past the gate, so it is refused as CopyTo is.
HRESULT CPropStream::Clone(IStream**) noexcept { return E_NOTIMPL; }

}  // namespace mapi
}  // namespace tarvixstandin
