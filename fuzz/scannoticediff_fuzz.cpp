// The HTML notice's place against the byte-wise reading of the tokenizer
// that the scanner replaced (tests/scan/referencenoticescanner.h): any
// body, its bytes handed over in any pieces or lent in memory chunks of
// any size, gets the block exactly where the old reading put it.
//
// Input: one byte of switches (bit 0 top, bit 1 the body lent in memory
// chunks, bit 2 with bit 1: lent all at once), one byte n, then n % 8
// piece sizes of one byte each (the last one repeated; 0 stands for 1),
// then the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan/scannotice.h"
#include "tests/scan/referencenoticescanner.h"

using namespace mapilib;
using noticereference::CPiecewiseStream;
using noticereference::ReferenceNoticePosition;
using tarvixlib::CMyStreamBuf;

namespace {

std::string Spliced(CMyStream& body, bool top) {
  CMyStreamBuf report(7), out(64);
  const char reportBytes[] = {'O', 0, 'K', 0};
  report.Write(reportBytes, sizeof reportBytes);
  if (!InsertHtmlNotice(body, report, top, kNoticePrefixClean, kNoticeSuffix, out)) std::abort();
  std::string bytes;
  if (out.SeekBuffered(0, 0) != 0) std::abort();
  char piece[4096];
  for (size_t n; (n = out.ReadBuffered(piece, sizeof piece)) > 0;) bytes.append(piece, n);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool top = data[0] & 1;
  const bool lent = data[0] & 2;
  const bool whole = data[0] & 4;
  size_t count = data[1] % 8;
  data += 2;
  size -= 2;
  if (count > size) count = size;
  std::vector<size_t> pieces(data, data + count);
  std::string body(reinterpret_cast<const char*>(data) + count, size - count);

  CMyStreamBuf empty;
  const std::string block = Spliced(empty, top);
  auto at = static_cast<size_t>(ReferenceNoticePosition(body, top, pieces));
  if (at > body.size()) std::abort();
  const std::string expected = body.substr(0, at) + block + body.substr(at);
  if (lent) {
    CMyStreamBuf chunks(1 + (pieces.empty() || whole ? body.size() : pieces[0]));
    chunks.Write(body.data(), body.size());
    if (Spliced(chunks, top) != expected) std::abort();
  } else {
    CPiecewiseStream piecewise(body, pieces);
    if (Spliced(piecewise, top) != expected) std::abort();
  }
  return 0;
}
