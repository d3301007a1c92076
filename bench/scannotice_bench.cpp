// The scan notice on a 1 MiB HTML body and a 1 MiB plain (UTF-16) body,
// as InsertScanNotice moves them: each body read from its property stream
// into a copy, the notice spliced in and the body written back into the
// property stream. The property streams hand out and take at most 4096
// bytes a call and lend no memory, as a MAPI property stream. Measured in
// the same run against copying both bodies once into memory:
//   Notice/top     the block after "<body>", the report before the text;
//   Notice/bottom  the block before "</body>" (found after a search of the
//                  whole body), the report after the text;
//   CopyBodies     both bodies read once from their property streams.
// Notice time / CopyBodies time is the ratio; the goal is at most 4.
//
// The HTML notice alone, on a 1 MiB body as Outlook writes HTML (attributes
// on the html and body tags, a head with a title, comments and a style
// block) in a single-byte code page (windows-1252, letters beyond ASCII
// among the text), against copying that body once:
//   HtmlNotice/top     the body, held in memory as InsertScanNotice holds
//                      its copy, written into the property stream with the
//                      block after the body tag (the search stops there);
//   HtmlNotice/bottom  the same with the block before the last closing body
//                      tag: the whole body searched, then copied;
//   CopyHtmlOnce       the body written once from memory into the property
//                      stream.
// HtmlNotice time / CopyHtmlOnce time is the ratio; the goal is at most 3.
// The bottom is measured with each kind of vectors the body can be read
// with ("vectors": 0 the widest the processor runs, 1 portable, 2 AVX2,
// 3 AVX-512; a kind the processor lacks is skipped).
//
// The same on a 1 MiB body of many small tags and little text (a table of
// short cells, tags without attributes most of them):
//   HtmlNoticeSmallTags/top, /bottom  against  CopySmallTagsOnce.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/mystream.h"
#include "scan/scannotice.h"

namespace {

using namespace tarvixlib;
using mapilib::InsertHtmlNotice;
using mapilib::InsertTextNotice;

constexpr size_t kBodyBytes = 1u << 20;
constexpr size_t kPiece = 4096;
constexpr uint64_t kCopyInMemory = 4u << 20;  // as InsertScanNotice keeps its copies

// A property stream: its bytes in memory, moved at most 4096 a call.
class CPropertyLike final : public CMyStream {
public:
  explicit CPropertyLike(const std::string& bytes) : bytes_(bytes) { Reset(); }
  size_t Read(void* buffer, size_t length) override {
    return inner_.Read(buffer, length < kPiece ? length : kPiece);
  }
  size_t Write(const void* data, size_t length) override {
    auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
      size_t n = length - done < kPiece ? length - done : kPiece;
      if (inner_.Write(p + done, n) != n) break;
      done += n;
    }
    return done;
  }
  bool Truncate() override { return inner_.Truncate(); }
  bool Seek(int64_t offset, int64_t* position, int origin) override {
    return inner_.Seek(offset, position, origin);
  }
  bool IsOpen() const override { return true; }
  // Back to the body it started with.
  void Reset() {
    inner_.Seek(0, nullptr, 0);
    inner_.Write(bytes_.data(), bytes_.size());
    inner_.Truncate();
    inner_.Seek(0, nullptr, 0);
  }

private:
  const std::string& bytes_;
  CMyStreamBuf inner_;
};

const std::string& HtmlBody() {
  static const std::string body = [] {
    std::string b =
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
        "<style>p{margin:0}</style></head><body lang=\"en\">\r\n<div>";
    for (size_t i = 0; b.size() < kBodyBytes - 64; ++i)
      b += "<p>Line " + std::to_string(i) + " of the <b>message</b>, with a <a href=\"x\">link</a>.</p>\r\n";
    b += "</div></body></html>\r\n";
    return b;
  }();
  return body;
}

const std::string& PlainBody() {
  static const std::string body = [] {
    std::string b;
    for (size_t i = 0; b.size() < kBodyBytes; ++i) {
      std::string line = "Line " + std::to_string(i) + " of the message text.\r\n";
      for (char c : line) {
        b += c;
        b += '\0';
      }
    }
    return b;
  }();
  return body;
}

const std::string& Report() {
  static const std::string report = [] {
    std::u16string text =
        u"\u2713 Scanned by Norvella Security\n\rhttps://norvella.example\r\n"
        u"invoice.pdf: Not scanned (password protected)\r\n";
    std::string bytes;
    for (char16_t c : text) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>(c >> 8);
    }
    return bytes;
  }();
  return report;
}

bool ReadIntoCopy(CMyStream& property, CMyStream& copy) {
  property.Seek(0, nullptr, 0);
  return CMyStream::CopyStream(property, copy, CMyStream::kAll) > 0;
}

void Notice(benchmark::State& state) {
  const bool top = state.range(0) != 0;
  CPropertyLike html(HtmlBody()), plain(PlainBody());
  CMyStreamBuf report;
  report.Write(Report().data(), Report().size());
  for (auto _ : state) {
    state.PauseTiming();
    html.Reset();
    plain.Reset();
    state.ResumeTiming();
    CMyStreamMixed htmlCopy("", kCopyInMemory);
    bool ok = ReadIntoCopy(html, htmlCopy) &&
              InsertHtmlNotice(htmlCopy, report, top, mapilib::kNoticePrefixClean,
                               mapilib::kNoticeSuffix, html);
    CMyStreamMixed plainCopy("", kCopyInMemory);
    ok = ok && ReadIntoCopy(plain, plainCopy) &&
         InsertTextNotice(report, plain, plainCopy, top, false);
    if (!ok) state.SkipWithError("the notice failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * (HtmlBody().size() + PlainBody().size())));
}

void CopyBodies(benchmark::State& state) {
  CPropertyLike html(HtmlBody()), plain(PlainBody());
  for (auto _ : state) {
    CMyStreamMixed htmlCopy("", kCopyInMemory);
    CMyStreamMixed plainCopy("", kCopyInMemory);
    bool ok = ReadIntoCopy(html, htmlCopy) && ReadIntoCopy(plain, plainCopy);
    if (!ok) state.SkipWithError("the copy failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * (HtmlBody().size() + PlainBody().size())));
}

// Outlook's HTML of a long mail in windows-1252.
const std::string& OutlookHtmlBody() {
  static const std::string body = [] {
    std::string b =
        "<html xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:"
        "office:office\" xmlns=\"http://www.w3.org/TR/REC-html40\">\r\n<head>\r\n<meta "
        "http-equiv=Content-Type content=\"text/html; charset=windows-1252\">\r\n<title>Offer "
        "for <BODY> care</title>\r\n<!--[if gte mso 9]><xml><o:OfficeDocumentSettings>"
        "<o:AllowPNG/></o:OfficeDocumentSettings></xml><![endif]-->\r\n<style><!--\r\n"
        "p.MsoNormal, li.MsoNormal {margin:0cm; font-size:11.0pt; font-family:\"Calibri\"}\r\n"
        "--></style>\r\n</head>\r\n<body lang=DE link=\"#0563C1\" vlink=\"#954F72\" "
        "style='word-wrap:break-word'>\r\n<div class=WordSection1>\r\n";
    for (size_t i = 0; b.size() < kBodyBytes - 64; ++i)
      b += "<p class=MsoNormal><span style='font-size:10.0pt'>Zeile " + std::to_string(i) +
           " der Nachricht f\xfcr Sie, mit <b>Gr\xfc\xdf" "en</b> und einem <a href=\"https://"
           "example.com/x?a=1&amp;b=2\">Verweis</a>.<o:p></o:p></span></p>\r\n";
    b += "</div>\r\n</body>\r\n</html>\r\n";
    return b;
  }();
  return body;
}

// A table of short cells, as some mailers write lists and reports.
const std::string& SmallTagsBody() {
  static const std::string body = [] {
    std::string b = "<html><head><title>Report</title></head><body>\r\n<table>\r\n";
    for (size_t i = 0; b.size() < kBodyBytes - 64; ++i)
      b += "<tr><td><b>" + std::to_string(i % 100) + "</b></td><td><i>ok</i></td><td>" +
           std::to_string(i % 7) + "<br></td></tr>\r\n";
    b += "</table>\r\n</body>\r\n</html>\r\n";
    return b;
  }();
  return body;
}

// A body in memory, as InsertScanNotice holds its copy.
CMyStreamMixed* CopyOf(const std::string& body) {
  auto* c = new CMyStreamMixed("", kCopyInMemory);
  c->Write(body.data(), body.size());
  return c;
}

CMyStreamMixed* HtmlCopy() {
  static CMyStreamMixed* copy = CopyOf(OutlookHtmlBody());
  return copy;
}

CMyStreamMixed* SmallTagsCopy() {
  static CMyStreamMixed* copy = CopyOf(SmallTagsBody());
  return copy;
}

// Arguments: top (1) or bottom (0); the vectors the body is read with
// (mapilib::NoticeVectors: 0 the widest the processor runs, 1 portable,
// 2 AVX2, 3 AVX-512), where the processor runs them.
void NoticeInto(benchmark::State& state, const std::string& body, CMyStreamMixed& copy) {
  const bool top = state.range(0) != 0;
  const auto vectors = static_cast<mapilib::NoticeVectors>(state.range(1));
  if (!mapilib::CanUseNoticeVectors(vectors)) {
    state.SkipWithError("the processor lacks these vectors");
    return;
  }
  CPropertyLike html(body);
  CMyStreamBuf report;
  report.Write(Report().data(), Report().size());
  for (auto _ : state) {
    state.PauseTiming();
    html.Reset();
    state.ResumeTiming();
    bool ok = InsertHtmlNotice(copy, report, top, mapilib::kNoticePrefixClean,
                               mapilib::kNoticeSuffix, html, vectors);
    if (!ok) state.SkipWithError("the notice failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void CopyInto(benchmark::State& state, const std::string& body, CMyStreamMixed& copy) {
  CPropertyLike html(body);
  for (auto _ : state) {
    state.PauseTiming();
    html.Reset();
    state.ResumeTiming();
    copy.Seek(0, nullptr, 0);
    html.Seek(0, nullptr, 0);
    bool ok = CMyStream::CopyStream(copy, html, CMyStream::kAll) == body.size() &&
              html.TruncateHere();
    if (!ok) state.SkipWithError("the copy failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The top once, the bottom with each kind of vectors.
void TopAndBottomByVectors(benchmark::internal::Benchmark* b) {
  b->ArgNames({"top", "vectors"})->Args({1, 0});
  for (int vectors = 0; vectors <= 3; ++vectors) b->Args({0, vectors});
}

void HtmlNotice(benchmark::State& state) { NoticeInto(state, OutlookHtmlBody(), *HtmlCopy()); }
void CopyHtmlOnce(benchmark::State& state) { CopyInto(state, OutlookHtmlBody(), *HtmlCopy()); }
void HtmlNoticeSmallTags(benchmark::State& state) {
  NoticeInto(state, SmallTagsBody(), *SmallTagsCopy());
}
void CopySmallTagsOnce(benchmark::State& state) {
  CopyInto(state, SmallTagsBody(), *SmallTagsCopy());
}

BENCHMARK(Notice)->ArgName("top")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(CopyBodies)->Unit(benchmark::kMicrosecond);
BENCHMARK(HtmlNotice)->Apply(TopAndBottomByVectors)->Unit(benchmark::kMicrosecond);
BENCHMARK(CopyHtmlOnce)->Unit(benchmark::kMicrosecond);
BENCHMARK(HtmlNoticeSmallTags)->Apply(TopAndBottomByVectors)->Unit(benchmark::kMicrosecond);
BENCHMARK(CopySmallTagsOnce)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
