// The scan notice written into a message's body properties through MAPI
// property streams.
#include <windows.h>
#include <objidl.h>
#include <mapidefs.h>
#include <mapitags.h>
#include <mapiutil.h>

#include "foundation/comptr.h"
#include "mapi/mapiloader.h"
#include "scan/scannotice.h"

namespace mapilib {
namespace {

using tarvixlib::CComPtr;
using tarvixlib::CMyStreamMixed;

constexpr ULONG kBodyHtmlTag = PROP_TAG(PT_STRING8, 0x1013);  // PR_BODY_HTML_A
constexpr ULONG kNativeBodyTag = PROP_TAG(PT_LONG, 0x1016);   // PR_NATIVE_BODY_INFO
constexpr LONG kNativePlain = 1, kNativeRtf = 2, kNativeHtml = 3;
// Bytes moved through a property stream in one Read or Write.
constexpr ULONG kBodyPiece = 4096;
// A body copy stays in memory up to this size and goes on in a temporary
// file beyond it, so a large body does not fill Outlook's memory.
constexpr uint64_t kBodyInMemory = 4 << 20;
// A body larger than this gets no notice: far above what a mail client
// keeps in one body, and a stream that never ends must end somewhere.
constexpr uint64_t kMaxBodyBytes = 128ull << 20;

// A MAPI property stream as a stream of the family, so the splices read
// and write it directly. Reads and writes move at most kBodyPiece bytes
// per call; the first failure is kept. Truncate sets the size; a stream
// that refuses SetSize is accepted only when it ends at the position
// already, so no old tail can stay behind.
class CPropertyStream final : public tarvixlib::CMyStream {
public:
  explicit CPropertyStream(IStream* stream) : stream_(stream) {}

  size_t Read(void* buffer, size_t length) override {
    ULONG want = length < kBodyPiece ? static_cast<ULONG>(length) : kBodyPiece;
    ULONG got = 0;
    HRESULT hr = stream_->Read(buffer, want, &got);
    if (FAILED(hr)) return Fail(hr);
    if (got > want) return Fail(E_UNEXPECTED);
    return got;
  }
  size_t Write(const void* data, size_t length) override {
    auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
      ULONG want = length - done < kBodyPiece ? static_cast<ULONG>(length - done) : kBodyPiece;
      ULONG put = 0;
      HRESULT hr = stream_->Write(bytes + done, want, &put);
      if (FAILED(hr) || put != want) {
        Fail(FAILED(hr) ? hr : STG_E_MEDIUMFULL);
        return done;
      }
      done += put;
    }
    return done;
  }
  bool Truncate() override {
    ULARGE_INTEGER position{};
    if (!SeekTo(0, STREAM_SEEK_CUR, &position)) return false;
    HRESULT hr = stream_->SetSize(position);
    if (SUCCEEDED(hr)) return true;
    STATSTG stat{};
    if (SUCCEEDED(stream_->Stat(&stat, STATFLAG_NONAME)) &&
        stat.cbSize.QuadPart == position.QuadPart)
      return true;
    Fail(hr);
    return false;
  }
  bool Seek(int64_t offset, int64_t* newPosition, int origin) override {
    ULARGE_INTEGER position{};
    DWORD how = origin == 0 ? STREAM_SEEK_SET : origin == 1 ? STREAM_SEEK_CUR : STREAM_SEEK_END;
    if (!SeekTo(offset, how, &position)) return false;
    if (newPosition) *newPosition = static_cast<int64_t>(position.QuadPart);
    return true;
  }
  bool IsOpen() const override { return stream_ != nullptr; }

  // The first failure of the stream, S_OK while there was none.
  HRESULT Failure() const { return failure_; }

private:
  bool SeekTo(int64_t offset, DWORD origin, ULARGE_INTEGER* position) {
    LARGE_INTEGER move;
    move.QuadPart = offset;
    HRESULT hr = stream_->Seek(move, origin, position);
    if (FAILED(hr)) Fail(hr);
    return SUCCEEDED(hr);
  }
  size_t Fail(HRESULT hr) {
    if (SUCCEEDED(failure_)) failure_ = hr;
    return 0;
  }

  IStream* stream_;
  HRESULT failure_ = S_OK;
};

// A body property opened as a stream for reading and writing; null when
// the message cannot give it.
CComPtr<IStream> OpenBody(IMessage* message, ULONG tag, ULONG flags) {
  CComPtr<IUnknown> unknown;
  CComPtr<IStream> stream;
  if (FAILED(message->OpenProperty(tag, &IID_IStream, STGM_READWRITE, flags, unknown.Out())) ||
      !unknown || FAILED(unknown.As(stream)))
    return CComPtr<IStream>();
  return stream;
}

// The whole property into `copy`, from its start. False when a read failed,
// the body is too large or it ended before the size the stream gives: a
// body that lost its tail on the way must not be written back.
bool ReadBody(IStream* stream, CPropertyStream& property, tarvixlib::CMyStream& copy) {
  if (!property.Seek(0, nullptr, 0)) return false;
  uint64_t copied = tarvixlib::CMyStream::CopyStream(property, copy, kMaxBodyBytes + 1);
  if (FAILED(property.Failure()) || copied > kMaxBodyBytes) return false;
  STATSTG stat{};
  return FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart == copied;
}

// Ends a body's rewrite: committed when every step succeeded, else its
// changes are reverted. Whether it was committed.
bool Finish(IStream* stream, CPropertyStream& property, bool written) {
  if (written && SUCCEEDED(property.Failure()) && SUCCEEDED(stream->Commit(STGC_OVERWRITE)))
    return true;
  stream->Revert();
  return false;
}

// The HTML body with the block spliced in, written back over the old one.
bool InsertIntoHtmlBody(IStream* stream, tarvixlib::CMyStream& report, bool top,
                        bool threatFound) {
  CPropertyStream property(stream);
  CMyStreamMixed copy(L"", kBodyInMemory);
  bool written = ReadBody(stream, property, copy) &&
                 InsertHtmlNotice(copy, report, top,
                                  threatFound ? kNoticePrefixThreat : kNoticePrefixClean,
                                  kNoticeSuffix, property);
  return Finish(stream, property, written);
}

// The plain body with the report before or after it.
bool InsertIntoTextBody(IStream* stream, tarvixlib::CMyStream& report, bool top, bool eightBit) {
  CPropertyStream property(stream);
  CMyStreamMixed copy(L"", kBodyInMemory);
  bool written = ReadBody(stream, property, copy) &&
                 InsertTextNotice(report, property, copy, top, eightBit);
  return Finish(stream, property, written);
}

// Which body the store keeps: PR_NATIVE_BODY_INFO (1 plain, 2 RTF, 3 HTML),
// and the store makes the others from it. A store that does not say keeps
// the richest body it has as the native one: HTML when the message has it.
enum class NativeBody { kPlain, kHtml };
NativeBody NativeBodyOf(IMessage* message) {
  CMapiBuffer<SPropValue> value;
  if (SUCCEEDED(mapi::HrGetOneProp(message, kNativeBodyTag, value.Out())) && value.Get()) {
    LONG kind = value.Get()->Value.l;
    if (kind == kNativeHtml) return NativeBody::kHtml;
    if (kind == kNativePlain || kind == kNativeRtf) return NativeBody::kPlain;
  }
  CComPtr<IUnknown> html;
  if (SUCCEEDED(message->OpenProperty(kBodyHtmlTag, &IID_IStream, STGM_READ, 0, html.Out())) &&
      html)
    return NativeBody::kHtml;
  return NativeBody::kPlain;
}

}  // namespace

bool InsertScanNotice(IMessage* message, tarvixlib::CMyStream& report, bool top,
                      bool /*incoming*/, bool* modified, uint32_t supportMask,
                      bool threatFound) {
  // A body written in part, or RTFSync, may have changed the message even
  // when a step failed: the caller saves in every case.
  if (modified) *modified = true;
  if (!message) return false;

  // Only the native body is written: the store makes the others from it,
  // and a body written after it would become the native one instead (an
  // HTML mail's formatting lost to its plain text). The block written into
  // HTML is ASCII, its other characters numeric references, so it is the
  // same bytes in whatever code page the HTML is kept.
  if (NativeBodyOf(message) == NativeBody::kHtml) {
    CComPtr<IStream> html = OpenBody(message, kBodyHtmlTag, MAPI_MODIFY);
    return html && InsertIntoHtmlBody(html.Get(), report, top, threatFound);
  }

  bool ok = true;
  bool eightBit = false;
  CComPtr<IStream> plain = OpenBody(message, PR_BODY_W, MAPI_MODIFY);
  if (!plain) {
    plain = OpenBody(message, PR_BODY_A, MAPI_MODIFY);
    eightBit = static_cast<bool>(plain);
  }
  // No plain body: the message gets a new one with just the notice.
  if (!plain) plain = OpenBody(message, PR_BODY_W, MAPI_CREATE | MAPI_MODIFY);
  if (!plain || !InsertIntoTextBody(plain.Get(), report, top, eightBit)) ok = false;
  plain = {};

  // The formatted body follows the changed text where the store does not
  // do it by itself.
  if (!(supportMask & STORE_RTF_OK)) {
    BOOL updated = FALSE;
    if (FAILED(mapi::RTFSync(message, RTF_SYNC_BODY_CHANGED, &updated))) ok = false;
  }
  return ok;
}

}  // namespace mapilib
