// Language files come from the product folder, written by whoever could
// write there: reading them must stay bounded, the pieces must decode
// exactly as the library decodes UTF-8, parsing any piece must hold, and
// NextLine must parse each piece as the parser does.
// Every text a table takes from the file is then formatted as the add-in
// formats that id: a text the load let through must never make the
// formatter read an argument the add-in does not pass, or pad beyond the
// field bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/mystream.h"
#include "foundation/mystring.h"
#include "foundation/textconv.h"
#include "mapilib/languagefile.h"
#include "mapilib/languagemanager.h"
#include "mapilib/textids.h"

using tarvixlib::WChar;
using WString = std::basic_string<WChar>;

namespace {

// The ids the add-in formats with an argument, each with one wide string
// (an attachment's name, the product's name or a signature name): the
// message box caption and the scan notices (scan/attachmentscan.cpp,
// scan/scanworkflow.cpp), the progress window's title
// (scan/progresswindow.cpp). Every other text is shown as it is; here it is
// formatted with no argument at all.
constexpr int kFormattedWithOneText[] = {
    mapilib::TEXT_WINTEXT_MSGBOX_VIRUS_FOUND,
    mapilib::TEXT_WINTEXT_SCANWINDOW_TITEL,
    mapilib::TEXT_WINTEXT_SCAN_FILE,
    mapilib::TEXT_WINTEXT_SCAN_SUBMAIL,
    mapilib::TEXT_WINTEXT_INFECTED_REMOVED,
    mapilib::TEXT_WINTEXT_MSGBOX_T_VIRUS_FOUND_READ_QU,
    mapilib::TEXT_WINTEXT_SCAN_RESULT_CLEAN,
    mapilib::TEXT_WINTEXT_SCAN_RESULT_INFECTED,
};

bool FormattedWithOneText(int id) {
  for (int formatted : kFormattedWithOneText)
    if (formatted == id) return true;
  return false;
}

size_t Length(const WChar* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

const WChar kArgument[] = TARVIX_WTEXT("Rechnung \u00C4rger.pdf");

// Formats the text with the add-in's arguments for its id, followed by
// arguments the add-in never passes: a text that reads any of them shows
// `extra` or `number` (or the pointer's bits) where the add-in would read
// whatever lies beyond its arguments.
void Show(tarvixlib::CMyStringW& shown, const WChar* text, bool withArgument, const WChar* extra,
          double number) {
  const WChar* e = extra;
  double n = number;
  if (withArgument)
    shown.Format(text, kArgument, e, e, e, e, e, e, e, e, e, e, e, e, e, e, e, e, n, n, n, n);
  else
    shown.Format(text, e, e, e, e, e, e, e, e, e, e, e, e, e, e, e, e, n, n, n, n);
}

// Loads the bytes as the manager loads a file and formats each text the
// table holds as the add-in formats its id.
void FormatLoadedTexts(const uint8_t* data, size_t size) {
  tarvixlib::CMyStreamBuf stream;
  stream.Write(data, size);
  stream.Seek(0, nullptr, 0);
  mapilib::LanguageTable table("xx");
  if (table.Load(stream, nullptr) != (size <= mapilib::kLanguageFileMaxBytes)) std::abort();
  static const WChar kExtraA[] = TARVIX_WTEXT("\u0001A");
  static const WChar kExtraB[] = TARVIX_WTEXT("\u0001B");
  const size_t argumentLength = Length(kArgument);
  for (size_t id = 1; id < table.Count(); ++id) {
    const WChar* text = table.Get(static_cast<uint32_t>(id));
    // An id without a line of its own is empty; any other text reads what
    // the built-in text reads.
    if (text[0] && !mapilib::SameConversions(text, mapilib::BuiltInText(static_cast<int>(id))))
      std::abort();
    bool withArgument = FormattedWithOneText(static_cast<int>(id));
    tarvixlib::CMyStringW shown, again;
    Show(shown, text, withArgument, kExtraA, 1.5);
    Show(again, text, withArgument, kExtraB, 2.5);
    if (shown.GetLength() != again.GetLength() ||
        std::char_traits<WChar>::compare(shown.GetString(), again.GetString(),
                                         shown.GetLength()) != 0)
      std::abort();  // it read beyond the add-in's arguments
    // Each conversion adds at most its field or its argument.
    size_t most = Length(text) + mapilib::kMaxTextConversions *
                                     (mapilib::kMaxConversionField + argumentLength);
    if (shown.GetLength() > most) std::abort();
  }
}

// Whether a line says it holds no "%" where its name or text holds one.
bool MissesAPercentSign(const mapilib::LanguageLine& line) {
  if (line.percent) return false;
  WString name(line.name, line.nameLength), text(line.text, line.textLength);
  return name.find('%') != WString::npos || text.find('%') != WString::npos;
}

bool SameLine(const mapilib::LanguageLine& a, const mapilib::LanguageLine& b) {
  return a.kind == b.kind && WString(a.name, a.nameLength) == WString(b.name, b.nameLength) &&
         WString(a.text, a.textLength) == WString(b.text, b.textLength) &&
         a.name[a.nameLength] == 0 && a.text[a.textLength] == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvixlib::CMyStreamBuf stream;
  stream.Write(data, size);
  stream.Seek(0, nullptr, 0);
  mapilib::CLanguageFileReader reader(stream);
  // The same bytes lent in spans of a few bytes (a few thousand for large
  // inputs), read line by line.
  tarvixlib::CMyStreamBuf spans(size < 4096 ? size % 13 + 1 : 4096 + size % 13);
  spans.Write(data, size);
  spans.Seek(0, nullptr, 0);
  mapilib::CLanguageFileReader lines(spans);
  mapilib::LanguageLine line, byLine;
  WString all;
  const WChar* piece;
  size_t length;
  while (reader.NextPiece(&piece, &length)) {
    if (length == 0 || length > mapilib::kLanguagePieceChars || piece[length] != 0) std::abort();
    for (size_t i = 0; i + 1 < length; ++i)
      if (piece[i] == 0x0A) std::abort();  // a piece ends after its line feed
    all.append(piece, length);
    mapilib::ParseLanguageLine(piece, length, line);
    if (line.kind == mapilib::LanguageLineKind::kEntry && line.textLength == 0) std::abort();
    if (MissesAPercentSign(line)) std::abort();
    // NextLine parses each piece as the parser does, whatever the spans.
    if (!lines.NextLine(byLine) || !SameLine(byLine, line) || MissesAPercentSign(byLine))
      std::abort();
  }
  if (lines.NextLine(byLine)) std::abort();
  if (reader.TooLong() != (size > mapilib::kLanguageFileMaxBytes)) std::abort();
  if (lines.TooLong() != reader.TooLong()) std::abort();
  FormatLoadedTexts(data, size);
  if (reader.TooLong()) return 0;  // the rest was never read

  // The same bytes through the library's decoder, with the reader's text
  // mode applied: no leading byte-order mark, CR LF read as LF. Text with a
  // NUL byte cannot go through the zero-terminated decoder.
  if (std::memchr(data, 0, size)) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<WChar> wide(tarvixlib::Utf16Length(text.c_str()) + 1);
  size_t units = tarvixlib::Utf8Decode(wide.data(), text.c_str());
  WString expected;
  size_t i = units > 0 && wide[0] == 0xFEFF ? 1 : 0;
  for (; i < units; ++i) {
    if (wide[i] == 0x0D && i + 1 < units && wide[i + 1] == 0x0A) continue;
    expected.push_back(wide[i]);
  }
  if (all != expected) std::abort();
  return 0;
}
