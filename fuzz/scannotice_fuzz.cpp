// An HTML body comes with the mail and the report carries names from it:
// the splice must give exactly the body with the block at one place,
// whatever the bytes: a place right after a '>' of a tag that began as a
// body or html tag (top) or right at a closing body or html tag (bottom),
// else the start or the end; the same place however the body's bytes come;
// and the escaped report must hold nothing that HTML would read as markup.
//
// Input: one byte of switches (bit 0 top, bits 1-3 the body's chunk size,
// bit 4 a read buffer on the body), two bytes of report length
// (little-endian), the report's bytes, then the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/asciitext.h"
#include "scan/scannotice.h"

using namespace mapilib;
using tarvixlib::CMyStreamBuf;

namespace {

std::string ReadAll(CMyStream& stream) {
  std::string out;
  if (stream.SeekBuffered(0, 0) != 0) std::abort();
  char piece[4096];
  for (size_t n; (n = stream.ReadBuffered(piece, sizeof piece)) > 0;) out.append(piece, n);
  return out;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether `text` at `at` begins with `tag` (letters in any case) followed
// by a byte that ends a tag's name.
bool TagAt(const std::string& text, size_t at, const char* tag) {
  size_t n = std::strlen(tag);
  if (at + n >= text.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (tarvixlib::AsciiLower(text[at + i]) != tag[i]) return false;
  char next = text[at + n];
  return Space(next) || next == '/' || next == '>';
}

// Whether `tag` occurs anywhere as the start of such a tag.
bool HasTag(const std::string& text, const char* tag) {
  for (size_t at = 0; at < text.size(); ++at)
    if (TagAt(text, at, tag)) return true;
  return false;
}

std::string Splice(const std::string& body, const std::string& report, bool top, size_t chunk,
                   bool buffered) {
  CMyStreamBuf bodyStream(chunk), reportStream(7), out(chunk);
  bodyStream.Write(body.data(), body.size());
  reportStream.Write(report.data(), report.size());
  if (buffered && !bodyStream.SetBuffering(CMyStream::kReadBuffer, 13, 0)) std::abort();
  if (!InsertHtmlNotice(bodyStream, reportStream, top, kNoticePrefixClean, kNoticeSuffix, out))
    std::abort();
  return ReadAll(out);
}

// The escaped report between prefix and suffix: after taking out the line
// breaks, only bytes below 0x80 that are no markup, and '&' only opening
// an entity.
void CheckEscaped(const std::string& block) {
  size_t start = block.find(kNoticePrefixClean);
  size_t end = block.rfind(kNoticeSuffix);
  if (start == std::string::npos || end == std::string::npos) std::abort();
  std::string text = block.substr(start + std::strlen(kNoticePrefixClean),
                                  end - start - std::strlen(kNoticePrefixClean));
  for (size_t at; (at = text.find("<br>\r\n")) != std::string::npos;) text.erase(at, 6);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 || c == 0 || c == '<' || c == '>' || c == '"' || c == '\r' || c == '\n')
      std::abort();
    if (c != '&') continue;
    size_t semicolon = text.find(';', i);
    if (semicolon == std::string::npos) std::abort();
    std::string entity = text.substr(i, semicolon + 1 - i);
    bool named = entity == "&lt;" || entity == "&gt;" || entity == "&amp;" || entity == "&quot;";
    bool numeric = entity.size() > 3 && entity.size() <= kLongestEscape && entity[1] == '#' &&
                   entity.find_first_not_of("0123456789", 2) == entity.size() - 1;
    if (!named && !numeric) std::abort();
    i = semicolon;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t switches = data[0];
  bool top = switches & 1;
  size_t chunk = 1 + ((switches >> 1) & 7) * 5;
  bool buffered = (switches >> 4) & 1;
  size_t reportLength = data[1] | (static_cast<size_t>(data[2]) << 8);
  data += 3;
  size -= 3;
  if (reportLength > size) reportLength = size;
  std::string report(reinterpret_cast<const char*>(data), reportLength);
  std::string body(reinterpret_cast<const char*>(data) + reportLength, size - reportLength);

  // The report's units escaped at once, and in turns through a small
  // buffer: the same text, nothing lost or split where the buffer filled.
  std::vector<WChar> units(report.size() / 2);
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<WChar>(static_cast<uint8_t>(report[2 * i]) |
                                  (static_cast<uint8_t>(report[2 * i + 1]) << 8));
  std::vector<char> whole(units.size() * kLongestEscape + 1);
  size_t wholeLength = 0;
  if (EscapeHtmlWide(units.data(), units.size(), whole.data(), whole.size(), &wholeLength) !=
      units.size())
    std::abort();
  std::string escaped(whole.data(), wholeLength);
  std::string turns;
  std::vector<char> small(kLongestEscape + 1 + (switches >> 5));
  for (size_t done = 0; done < units.size();) {
    size_t written = 0;
    size_t taken = EscapeHtmlWide(units.data() + done, units.size() - done, small.data(),
                                  small.size(), &written);
    if (taken == 0 || written >= small.size() || small[written] != '\0') std::abort();
    turns.append(small.data(), written);
    done += taken;
  }
  if (turns != escaped) std::abort();

  // The block alone (the splice into an empty body) is the report escaped
  // at once, its line feeds breaks and its carriage returns gone.
  std::string lines;
  for (char c : escaped) {
    if (c == '\n') lines += "<br>\r\n";
    else if (c != '\r') lines += c;
  }
  std::string block = Splice("", report, top, chunk, false);
  if (block != std::string(top ? "\r\n" : "<br>\r\n") + kNoticePrefixClean + lines +
                   kNoticeSuffix + (top ? "<br>\r\n" : "\r\n"))
    std::abort();
  CheckEscaped(block);

  // Any body: its bytes whole around the block, at one place.
  std::string spliced = Splice(body, report, top, chunk, buffered);
  if (spliced.size() != body.size() + block.size()) std::abort();
  size_t prefix = 0;
  while (prefix < body.size() && spliced[prefix] == body[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < body.size() && spliced[spliced.size() - 1 - suffix] == body[body.size() - 1 - suffix])
    ++suffix;
  size_t at = std::string::npos;
  for (size_t a = body.size() - suffix; a <= prefix && at == std::string::npos; ++a)
    if (spliced.compare(a, block.size(), block) == 0) at = a;
  if (at == std::string::npos) std::abort();
  if (top) {
    // After a tag's '>', and a body or html tag began before it; the start
    // when neither tag is there at all.
    if (at != 0 && (body[at - 1] != '>' ||
                    !(HasTag(body.substr(0, at), "<body") || HasTag(body.substr(0, at), "<html"))))
      std::abort();
    if (!HasTag(body, "<body") && !HasTag(body, "<html") && at != 0) std::abort();
  } else {
    // Right at a closing body or html tag, else the end.
    if (at != body.size() && !TagAt(body, at, "</body") && !TagAt(body, at, "</html"))
      std::abort();
    if (!HasTag(body, "</body") && !HasTag(body, "</html") && at != body.size()) std::abort();
  }
  // However the body comes: byte by byte through a buffer, or all at once.
  if (Splice(body, report, top, 1, true) != spliced || Splice(body, report, top, 65536, false) != spliced)
    std::abort();
  return 0;
}
