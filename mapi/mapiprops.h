// Reading and writing message properties the way the scan needs them: a
// property that cannot be read counts as missing (0 or empty), text is cut
// to a limit, and the two stamps are string-named properties of the public
// strings set. Every buffer MAPI hands out is freed here.
#pragma once

#include <windows.h>
#include <mapidefs.h>

#include <cstdint>
#include <string>

#include "foundation/comptr.h"
#include "foundation/mystream.h"
#include "foundation/mystring.h"

namespace mapilib {

using tarvixlib::CMyStringA;
using tarvixlib::CMyStringW;

// A 32-bit property (PT_LONG or PT_BOOLEAN); `fallback` when missing.
uint32_t ReadLong(IMAPIProp* object, ULONG tag, uint32_t fallback = 0);
// PT_BINARY bytes; false when missing.
bool ReadBinary(IMAPIProp* object, ULONG tag, std::string* bytes);
// An 8-bit text, at most limit - 1 bytes of it; empty when missing.
CMyStringA ReadTextA(IMAPIProp* object, ULONG tag, size_t limit);
// The wide form of a text property, else its 8-bit form widened in the
// thread's ANSI code page; at most limit - 1 characters.
CMyStringW ReadTextW(IMAPIProp* object, ULONG tagW, ULONG tagA, size_t limit);

// A string-named PT_LONG property of PS_PUBLIC_STRINGS: 0 when the name has
// no identifier yet or the value is missing.
uint32_t ReadNamedLong(IMAPIProp* object, const wchar_t* name);
// Creates the identifier when needed and sets the value (not saved); false
// when either step failed.
bool WriteNamedLong(IMAPIProp* object, const wchar_t* name, uint32_t value);

// A property's content as a read-only CMyStream (OpenProperty with
// IID_IStream, no flags): texts and binaries too large for GetProps are read
// this way, piece by piece. Reads, seeks and rewinds; writes nothing.
class CPropertyStream : public tarvixlib::CMyStream {
public:
  // Opens the property (closing what was open); false when the object
  // cannot give it as a stream (missing, or no streams for it).
  bool Open(IMAPIProp* object, ULONG tag);

  size_t Read(void* buffer, size_t length) override;
  size_t Write(const void*, size_t) override { return 0; }
  bool Truncate() override { return false; }
  bool Seek(int64_t offset, int64_t* newPosition, int origin) override;
  bool IsOpen() const override { return static_cast<bool>(stream_); }

private:
  tarvixlib::CComPtr<IStream> stream_;
};

}  // namespace mapilib
