/*
 * Reads and writes single MAPI properties through the loader's wrappers and opens a property as an
 * IStream. CPropValue fetches one value with HrGetOneProp and frees it with MAPIFreeBuffer,
 * discarding any value whose type differs from the tag's, so each reader gets a value of the asked
 * type or uses its fallback. Named properties come from the public-strings set, and their tags are
 * given type PT_LONG before being read or written. CPropertyStream keeps the opened stream in
 * stream_ for Read and Seek.
 */
#include "mapi/mapiprops.h"

#include <mapitags.h>
#include <mapiutil.h>

#include "mapi/mapiids.h"
#include "mapi/mapiloader.h"

namespace mapilib {
namespace {

// One property value, freed with MAPI's allocator.
class CPropValue {
public:
  CPropValue(IMAPIProp* object, ULONG tag) {
    if (object && FAILED(mapi::HrGetOneProp(object, tag, &value_))) value_ = nullptr;
    // A value of another type, such as an error value, is freed, so callers may read Value through
    // the tag's own type.
    if (value_ && PROP_TYPE(value_->ulPropTag) != PROP_TYPE(tag)) Free();
  }
  ~CPropValue() { Free(); }
  CPropValue(const CPropValue&) = delete;
  CPropValue& operator=(const CPropValue&) = delete;

  const SPropValue* Get() const { return value_; }

private:
  void Free() {
    mapi::MAPIFreeBuffer(value_);
    value_ = nullptr;
  }
  LPSPropValue value_ = nullptr;
};

// The property tag of a named property (0 when it has none), created on
// request.
ULONG NamedTag(IMAPIProp* object, const wchar_t* name, bool create) {
  if (!object) return 0;
  MAPINAMEID id{};
  id.lpguid = const_cast<GUID*>(&PS_PUBLIC_STRINGS);
  id.ulKind = MNID_STRING;
  id.Kind.lpwstrName = const_cast<wchar_t*>(name);
  LPMAPINAMEID ids[] = {&id};
  LPSPropTagArray tags = nullptr;
  HRESULT hr = object->GetIDsFromNames(1, ids, create ? MAPI_CREATE : 0, &tags);
  ULONG tag = 0;
  // Only a plain S_OK with exactly one non-error tag counts; a name with no id, when create is
  // false, gives 0.
  if (hr == S_OK && tags && tags->cValues == 1 && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR)
    tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_LONG);
  // Freed on every path; the wrapper returns at once when tags is null.
  mapi::MAPIFreeBuffer(tags);
  return tag;
}

}  // namespace

uint32_t ReadLong(IMAPIProp* object, ULONG tag, uint32_t fallback) {
  CPropValue value(object, tag);
  if (!value.Get()) return fallback;
  // A PT_BOOLEAN tag maps b to 1 or 0; any other tag returns the l member as it is.
  if (PROP_TYPE(tag) == PT_BOOLEAN) return value.Get()->Value.b ? 1 : 0;
  return static_cast<uint32_t>(value.Get()->Value.l);
}

bool ReadBinary(IMAPIProp* object, ULONG tag, std::string* bytes) {
  bytes->clear();
  CPropValue value(object, tag);
  if (!value.Get()) return false;
  const SBinary& bin = value.Get()->Value.bin;
  // A property that is present but empty returns true with an empty string.
  if (bin.lpb && bin.cb) bytes->assign(reinterpret_cast<const char*>(bin.lpb), bin.cb);
  return true;
}

CMyStringA ReadTextA(IMAPIProp* object, ULONG tag, size_t limit) {
  CMyStringA text;
  CPropValue value(object, tag);
  // limit counts the terminator: limit 4 keeps at most 3 characters, and a limit of 0 or 1 gives
  // an empty string.
  if (value.Get() && value.Get()->Value.lpszA && limit > 1)
    text.Assign(std::string(value.Get()->Value.lpszA).substr(0, limit - 1).c_str());
  return text;
}

CMyStringW ReadTextW(IMAPIProp* object, ULONG tagW, ULONG tagA, size_t limit) {
  CMyStringW text;
  if (limit <= 1) return text;
  {
    CPropValue wide(object, tagW);
    if (wide.Get() && wide.Get()->Value.lpszW) {
      text.Assign(std::wstring(wide.Get()->Value.lpszW).substr(0, limit - 1).c_str());
      return text;
    }
  }
  // The narrow property is used only when the wide one gives nothing.
  CMyStringA narrow = ReadTextA(object, tagA, limit);
  if (!narrow.IsEmpty()) text.Format(L"%S", narrow.GetString());
  // Cut again after conversion, since the converted text can differ in length from its narrow
  // source.
  if (text.GetLength() > limit - 1)
    text.Assign(std::wstring(text.GetString()).substr(0, limit - 1).c_str());
  return text;
}

uint32_t ReadNamedLong(IMAPIProp* object, const wchar_t* name) {
  ULONG tag = NamedTag(object, name, false);
  // A name that has no id yet reads as 0 and is not created; WriteNamedLong creates it.
  return tag ? ReadLong(object, tag, 0) : 0;
}

bool WriteNamedLong(IMAPIProp* object, const wchar_t* name, uint32_t value) {
  ULONG tag = NamedTag(object, name, true);
  if (!tag) return false;
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = static_cast<LONG>(value);
  return SUCCEEDED(mapi::HrSetOneProp(object, &v));
}

bool CPropertyStream::Open(IMAPIProp* object, ULONG tag) {
  DiscardBuffers();
  stream_.Reset();
  // The previous stream is released first, so a failed Open leaves the object with no stream.
  if (!object) return false;
  tarvixlib::CComPtr<IUnknown> unknown;
  // The pointer returned by OpenProperty is queried for IStream again before it is kept in
  // stream_.
  if (FAILED(object->OpenProperty(tag, &IID_IStream, 0, 0, unknown.Out())) || !unknown ||
      FAILED(unknown->QueryInterface(IID_IStream, stream_.OutVoid()))) {
    stream_.Reset();
    return false;
  }
  return true;
}

size_t CPropertyStream::Read(void* buffer, size_t length) {
  if (!stream_) return 0;
  // Requests are capped so the count fits in a ULONG; a larger request returns at most 0x40000000
  // bytes.
  constexpr size_t kMostAtOnce = 0x40000000;  // one IStream::Read counts in a ULONG
  ULONG asked = static_cast<ULONG>(length < kMostAtOnce ? length : kMostAtOnce);
  ULONG read = 0;
  // A failure, or a reported count above the request, returns 0, the same value as end of stream.
  if (FAILED(stream_->Read(buffer, asked, &read)) || read > asked) return 0;
  return read;
}

bool CPropertyStream::Seek(int64_t offset, int64_t* newPosition, int origin) {
  // origin 0, 1 and 2 index kOrigins (set, current, end); other values are refused, and
  // newPosition may be null.
  if (!stream_ || origin < 0 || origin > 2) return false;
  static const DWORD kOrigins[] = {STREAM_SEEK_SET, STREAM_SEEK_CUR, STREAM_SEEK_END};
  LARGE_INTEGER move;
  move.QuadPart = offset;
  ULARGE_INTEGER position{};
  if (FAILED(stream_->Seek(move, kOrigins[origin], &position))) return false;
  if (newPosition) *newPosition = static_cast<int64_t>(position.QuadPart);
  return true;
}

}  // namespace mapilib
