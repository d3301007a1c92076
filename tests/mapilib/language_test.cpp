// Language files, text ids and the language manager, with the settings
// behind a recording fake and real files in a scratch folder.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mystream.h"
#include "foundation/textconv.h"
#include "logging/mylog.h"
#include "mapilib/languagefile.h"
#include "mapilib/languagemanager.h"
#include "mapilib/textids.h"
#include "../foundation/wtext.h"

namespace mapilib {
namespace {

WString W(const WChar* text) { return text ? WString(text) : WString(); }

// ---- line format ----

struct LineCase {
  const char* why;
  const WChar* piece;
  LanguageLineKind kind;
  const WChar* name;
  const WChar* text;
};

TEST(LanguageLine, Table) {
  using K = LanguageLineKind;
  const LineCase cases[] = {
      {"plain entry", WTEXT("WINTEXT_SCAN_COMPLETE=Scan complete\n"), K::kEntry,
       WTEXT("WINTEXT_SCAN_COMPLETE"), WTEXT("Scan complete")},
      {"comment", WTEXT("#WINTEXT_FROM=From"), K::kComment, WTEXT(""), WTEXT("")},
      {"comment marker only counts first", WTEXT(" #x=y"), K::kEntry, WTEXT(" #x"), WTEXT("y")},
      {"space after = belongs to the text", WTEXT("A= b"), K::kEntry, WTEXT("A"), WTEXT(" b")},
      {"one = inside the text stays", WTEXT("A=b=c"), K::kEntry, WTEXT("A"), WTEXT("b=c")},
      {"two = in a row collapse", WTEXT("A=b==c"), K::kEntry, WTEXT("A"), WTEXT("b=c")},
      {"trailing = dropped", WTEXT("A=b="), K::kEntry, WTEXT("A"), WTEXT("b")},
      {"nothing after = : name only", WTEXT("A=\n"), K::kNameOnly, WTEXT("A"), WTEXT("")},
      {"no = at all", WTEXT("A"), K::kNameOnly, WTEXT("A"), WTEXT("")},
      {"empty line", WTEXT("\n"), K::kNoTokens, WTEXT(""), WTEXT("")},
      {"only separators", WTEXT("==="), K::kNoTokens, WTEXT(""), WTEXT("")},
      {"quoted token keeps =", WTEXT("A=\"x=y\""), K::kEntry, WTEXT("A"), WTEXT("x=y")},
      {"unclosed quote runs to the end", WTEXT("A=\"x=y"), K::kEntry, WTEXT("A"), WTEXT("x=y")},
      {"quote inside unquoted token is plain", WTEXT("A=a\"b"), K::kEntry, WTEXT("A"),
       WTEXT("a\"b")},
      {"text after a closing quote is a new token", WTEXT("A=\"x\"y"), K::kEntry, WTEXT("A"),
       WTEXT("x=y")},
      {"empty quoted token dropped", WTEXT("A=\"\"=b"), K::kEntry, WTEXT("A"), WTEXT("b")},
      {"escapes", WTEXT("A=1\\n2\\r3\\t4\\\\5\\\"6"), K::kEntry, WTEXT("A"),
       WTEXT("1\n2\r3\t4\\5\"6")},
      {"unknown escape keeps the backslash", WTEXT("A=a\\qb"), K::kEntry, WTEXT("A"),
       WTEXT("a\\qb")},
      {"escaped backslash then n is not a line feed", WTEXT("A=a\\\\nb"), K::kEntry, WTEXT("A"),
       WTEXT("a\\nb")},
      {"escaped quote opens a quoted token", WTEXT("A=\\\"x=y\\\""), K::kEntry, WTEXT("A"),
       WTEXT("x=y")},
      {"cut at the first line feed", WTEXT("A=b\nC=d"), K::kEntry, WTEXT("A"), WTEXT("b")},
      {"backslash at the end stays", WTEXT("A=b\\"), K::kEntry, WTEXT("A"), WTEXT("b\\")},
  };
  for (const LineCase& c : cases) {
    LanguageLine line;
    size_t length = std::char_traits<WChar>::length(c.piece);
    ParseLanguageLine(c.piece, length, line);
    EXPECT_EQ(line.kind, c.kind) << c.why;
    EXPECT_EQ(W(line.name), W(c.name)) << c.why;
    EXPECT_EQ(W(line.text), W(c.text)) << c.why << ": " << Escaped(W(line.text));
  }
}

// A NUL inside a piece (the file held a zero byte) ends the line: no token
// may begin with it, so no entry can come out with an empty text.
TEST(LanguageLine, ANulEndsTheLine) {
  struct {
    WString piece;
    LanguageLineKind kind;
    const WChar* text;
  } const cases[] = {
      {WString(WTEXT("A=\0b"), 4), LanguageLineKind::kNameOnly, WTEXT("")},
      {WString(WTEXT("A=b\0c=d"), 7), LanguageLineKind::kEntry, WTEXT("b")},
      {WString(WTEXT("\0A=b"), 4), LanguageLineKind::kNoTokens, WTEXT("")},
  };
  for (const auto& c : cases) {
    LanguageLine line;
    ParseLanguageLine(c.piece.data(), c.piece.size(), line);
    EXPECT_EQ(line.kind, c.kind) << Escaped(c.piece);
    EXPECT_EQ(W(line.text), W(c.text)) << Escaped(c.piece);
  }
}

// The scans take 8 or 16 units at once: each special unit is placed after
// fillers of every length up to past three vectors, of ASCII, two-byte and
// three-byte characters, behind names of three lengths. The text is the
// filler followed by what the case expects. A line without "percent" must
// hold no "%".
struct PlacedCase {
  const char* why;
  WString after;  // follows the filler in the piece
  WString text;   // follows the filler in the text
};

const PlacedCase kPlacedCases[] = {
    {"nothing", WTEXT(""), WTEXT("")},
    {"escaped line feed", WTEXT("\\n!"), WTEXT("\n!")},
    {"escaped backslash before n", WTEXT("\\\\n"), WTEXT("\\n")},
    {"unknown escape", WTEXT("\\q"), WTEXT("\\q")},
    {"backslash at the end", WTEXT("\\"), WTEXT("\\")},
    {"line feed cuts", WTEXT("\nB=c"), WTEXT("")},
    {"NUL cuts", WString(WTEXT("\0zz"), 3), WTEXT("")},
    {"percent sign", WTEXT("%s"), WTEXT("%s")},
    {"two = collapse", WTEXT("==y"), WTEXT("=y")},
    {"quoted token after =", WTEXT("=\"a=b\""), WTEXT("=a=b")},
    {"quote inside a token", WTEXT("\"q"), WTEXT("\"q")},
    {"escaped quotes inside a token", WTEXT("\\\"a=b\\\""), WTEXT("\"a=b\"")},
    {"carriage return stays", WTEXT("\r"), WTEXT("\r")},
};

std::string Utf8(const WString& text) {
  std::string bytes(tarvixlib::Utf8Length(text.data(), text.size()), '\0');
  tarvixlib::Utf8EncodeN(bytes.data(), text.data(), text.size());
  return bytes;
}

void ExpectLine(const LanguageLine& line, const WString& name, const WString& text) {
  EXPECT_EQ(line.kind, LanguageLineKind::kEntry);
  EXPECT_EQ(W(line.name), name);
  EXPECT_EQ(line.nameLength, name.size());
  EXPECT_EQ(W(line.text), text) << Escaped(W(line.text));
  EXPECT_EQ(line.textLength, text.size());
  if (!line.percent) {
    EXPECT_EQ(text.find('%'), WString::npos) << "a \"%\" was missed";
  }
}

TEST(LanguageLine, SpecialUnitsAtEveryPosition) {
  const WString names[] = {WTEXT("A"), WTEXT("ABCDEFGHIJ"), WTEXT("WINTEXT_SCAN_RESULT")};
  const WChar fillers[] = {'x', 0x00E4, 0x2713};
  auto line = std::make_unique<LanguageLine>();
  for (const PlacedCase& c : kPlacedCases) {
    for (const WString& name : names) {
      for (WChar unit : fillers) {
        for (size_t length = 1; length <= 40; ++length) {
          SCOPED_TRACE(::testing::Message() << c.why << ", name " << Escaped(name) << ", filler "
                                            << length << " x U+" << std::hex << unsigned(unit));
          WString filler(length, unit);
          WString piece = name + WTEXT("=") + filler + c.after;
          ParseLanguageLine(piece.data(), piece.size(), *line);
          ExpectLine(*line, name, filler + c.text);
        }
      }
    }
  }
}

// ---- reading a file in pieces ----

std::vector<WString> Pieces(const std::string& bytes) {
  tarvixlib::CMyStreamBuf stream;
  stream.Write(bytes.data(), bytes.size());
  stream.Seek(0, nullptr, 0);
  CLanguageFileReader reader(stream);
  std::vector<WString> pieces;
  const WChar* piece;
  size_t length;
  while (reader.NextPiece(&piece, &length)) pieces.emplace_back(piece, length);
  return pieces;
}

TEST(LanguageFileReader, BomCrLfAndUtf8) {
  auto pieces = Pieces("\xEF\xBB\xBF" "A=x\r\nB=\xC3\xA9\r\rC\n\xE2\x9C\x93");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], WTEXT("A=x\n"));
  EXPECT_EQ(pieces[1], WTEXT("B=\u00E9\r\rC\n")) << "a lone CR stays, CR LF becomes LF";
  EXPECT_EQ(pieces[2], WTEXT("\u2713"));
}

// Spans end anywhere: a stream that lends its memory in chunks of a few
// bytes splits sequences, CR LF pairs and the byte-order mark, and the
// pieces are those the library's decoder makes of the whole file.
TEST(LanguageFileReader, SpansEndingAnywhere) {
  std::string file = "\xEF\xBB\xBF" "A=x\r\nB=\xC3\xA9\xE2\x9C\x93\r\rC\n";
  for (int i = 0; i < 40; ++i)
    file += "D=" + std::string(i, 'x') + "\xC3\xA4\xE2\x9C\x93%\"=\\\r\n";
  std::vector<WChar> decoded(tarvixlib::Utf16Length(file.c_str()) + 1);
  size_t units = tarvixlib::Utf8Decode(decoded.data(), file.c_str());
  WString expected;
  for (size_t i = 1; i < units; ++i)  // without the byte-order mark
    if (!(decoded[i] == 0x0D && i + 1 < units && decoded[i + 1] == 0x0A)) expected += decoded[i];
  for (size_t chunk : {1u, 2u, 3u, 5u, 16u, 17u, 32768u}) {
    tarvixlib::CMyStreamBuf stream(chunk);
    stream.Write(file.data(), file.size());
    stream.Seek(0, nullptr, 0);
    CLanguageFileReader reader(stream);
    WString all;
    const WChar* piece;
    size_t length;
    while (reader.NextPiece(&piece, &length)) {
      EXPECT_EQ(WString(piece, length).find('\n'), length - 1) << chunk << ": one line a piece";
      all.append(piece, length);
    }
    EXPECT_EQ(all, expected) << chunk;
  }
}

// Every piece a reader hands out, parsed by NextLine as ParseLanguageLine
// parses it, whatever spans the stream lends: plain lines take NextLine's
// own way, the others the parser's.
TEST(LanguageFileReader, NextLineParsesAsTheParser) {
  std::string file = "\xEF\xBB\xBF";
  for (const PlacedCase& c : kPlacedCases)
    for (size_t length = 1; length <= 40; length += 3)
      file += Utf8(WTEXT("TEXT_002=") + WString(length, 0x00E4) + c.after + WTEXT("\r\n"));
  file += "#WINTEXT_FROM=x\n=lead\nA=\n==\n\n\"q\"=b\nNAME\nB=%\n%=%\nlone\rCR=x\r\n";
  file += "C=" + std::string(2000, 'y') + "=z\n";  // pieces of a long line
  file += "D=broken \xC3 \xE2\x9C and four \xF0\x9F\x98\x80 bytes\n";
  file += "E=end without line feed";
  auto line = std::make_unique<LanguageLine>();
  auto parsed = std::make_unique<LanguageLine>();
  for (size_t chunk : {1u, 2u, 7u, 16u, 17u, 63u, 32768u}) {
    SCOPED_TRACE(chunk);
    tarvixlib::CMyStreamBuf first(chunk), second(chunk);
    for (auto* stream : {&first, &second}) {
      stream->Write(file.data(), file.size());
      stream->Seek(0, nullptr, 0);
    }
    CLanguageFileReader pieces(first), lines(second);
    const WChar* piece;
    size_t length;
    size_t count = 0;
    while (pieces.NextPiece(&piece, &length)) {
      SCOPED_TRACE(Escaped(WString(piece, length)));
      ASSERT_TRUE(lines.NextLine(*line));
      ParseLanguageLine(piece, length, *parsed);
      EXPECT_EQ(line->kind, parsed->kind);
      EXPECT_EQ(W(line->name), W(parsed->name));
      EXPECT_EQ(line->nameLength, parsed->nameLength);
      EXPECT_EQ(W(line->text), W(parsed->text));
      EXPECT_EQ(line->textLength, parsed->textLength);
      if (!line->percent) {
        EXPECT_EQ(W(line->text).find('%'), WString::npos);
      }
      ++count;
    }
    EXPECT_FALSE(lines.NextLine(*line));
    EXPECT_GT(count, 13u * 14u);
  }
}

TEST(LanguageFileReader, InvalidSequencesProduceNothing) {
  // Overlong NUL (C0 80, E0 80 80), a four-byte form, a stray continuation.
  auto pieces = Pieces("A=a\xC0\x80" "b\xE0\x80\x80" "c\xF0\x9F\x98\x80" "d\x80" "e\n");
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], WTEXT("A=abcde\n")) << Escaped(pieces[0]);
}

TEST(LanguageFileReader, LongLinesArriveInPieces) {
  std::string line = "A=" + std::string(2500, 'x') + "\n";
  auto pieces = Pieces(line + "B=y\n");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].size(), kLanguagePieceChars);
  EXPECT_EQ(pieces[1].size(), kLanguagePieceChars);
  EXPECT_EQ(pieces[2].size(), 2502 - 2 * kLanguagePieceChars + 1);
  EXPECT_EQ(pieces[3], WTEXT("B=y\n"));
}

// A stream without memory to lend or buffering of its own, as a file opened
// without buffering is: it serves `size` bytes of `pattern` repeated and
// counts the read calls and the bytes it gave.
class CCountingStream : public tarvixlib::CMyStream {
public:
  CCountingStream(std::string pattern, uint64_t size) : pattern_(std::move(pattern)), size_(size) {}
  size_t Read(void* buffer, size_t length) override {
    ++reads;
    auto* out = static_cast<char*>(buffer);
    size_t n = 0;
    for (; n < length && served < size_; ++n, ++served) out[n] = pattern_[served % pattern_.size()];
    return n;
  }
  size_t Write(const void*, size_t) override { return 0; }
  bool Truncate() override { return false; }
  bool Seek(int64_t, int64_t*, int) override { return false; }
  bool IsOpen() const override { return true; }

  size_t reads = 0;
  uint64_t served = 0;

private:
  std::string pattern_;
  uint64_t size_;
};

// A file of 1,212 bytes, read as the manager reads a file it opened: the
// reader buffers, so the bytes come in one read call and the call that
// finds the end, not one call per byte.
TEST(LanguageFileReader, ReadsAnUnbufferedStreamInBlocks) {
  std::string file;
  for (int id = 2; file.size() < 1212; ++id) {
    char line[40];
    std::snprintf(line, sizeof line, "TEXT_%03d=Text %d\n", id, id);
    file += line;
  }
  file.resize(1211);
  file += "\n";
  CCountingStream stream(file, file.size());
  CLanguageFileReader reader(stream);
  WString all;
  const WChar* piece;
  size_t length;
  while (reader.NextPiece(&piece, &length)) all.append(piece, length);
  EXPECT_EQ(all, WString(file.begin(), file.end())) << "every byte arrives once, in order";
  EXPECT_EQ(stream.served, file.size());
  EXPECT_LE(stream.reads, 2u);
  EXPECT_FALSE(reader.TooLong());
}

// Reading stops at the file bound: a file exactly that long is read
// whole; one byte more, or 100 MB, makes it no language file, and at most
// one buffer beyond the bound is taken from the stream.
TEST(LanguageFileReader, StopsAtTheFileBound) {
  const std::string line = "TEXT_002=x\n";
  const struct {
    uint64_t size;
    bool tooLong;
  } cases[] = {
      {kLanguageFileMaxBytes, false},
      {kLanguageFileMaxBytes + 1, true},
      {100u * 1000 * 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    CCountingStream stream(line, c.size);
    CLanguageFileReader reader(stream);
    const WChar* piece;
    size_t length;
    uint64_t units = 0;
    while (reader.NextPiece(&piece, &length)) units += length;
    EXPECT_EQ(reader.TooLong(), c.tooLong);
    EXPECT_EQ(units, c.tooLong ? kLanguageFileMaxBytes : c.size) << "ASCII: one unit per byte";
    EXPECT_LE(stream.served, kLanguageFileMaxBytes + kLanguageReadBuffer);
    EXPECT_LE(stream.reads, kLanguageFileMaxBytes / kLanguageReadBuffer + 2);
  }
}

// ---- the arguments a text reads ----

// The product formats texts with the wide engine: %s, %ls and %ws read the
// same wide string there, %S and %hs an ANSI string, %IS a UTF-8 string
// (foundation/myprintf.h).
TEST(TextConversions, Table) {
  struct Case {
    const char* why;
    const WChar* text;
    const WChar* reference;
    bool same;
  };
  const Case cases[] = {
      {"same conversion, other words", WTEXT("Datei: %s"), WTEXT("File: %s"), true},
      {"an extra conversion", WTEXT("Datei: %s %s %s"), WTEXT("File: %s"), false},
      {"a missing conversion", WTEXT("Datei"), WTEXT("File: %s"), false},
      {"one where none is", WTEXT("Von %s"), WTEXT("From"), false},
      {"reordered", WTEXT("%d: %s"), WTEXT("%s: %d"), false},
      {"%% is a literal percent sign", WTEXT("100%% von %s"), WTEXT("%s"), true},
      {"%%s is no conversion", WTEXT("%%s"), WTEXT("%s"), false},
      {"%%%s is a percent sign and one", WTEXT("%%%s"), WTEXT("%s"), true},
      {"no conversions either side", WTEXT("Betreff"), WTEXT("Subject"), true},
      {"empty texts", WTEXT(""), WTEXT(""), true},
      {"%ls is %s in the wide engine", WTEXT("%ls"), WTEXT("%s"), true},
      {"%ws is %s", WTEXT("%ws"), WTEXT("%s"), true},
      {"%Is is %s (UTF-8 only for narrow text)", WTEXT("%Is"), WTEXT("%s"), true},
      {"%S reads ANSI text", WTEXT("%S"), WTEXT("%s"), false},
      {"%hs reads ANSI text", WTEXT("%hs"), WTEXT("%s"), false},
      {"%hs is %S", WTEXT("%hs"), WTEXT("%S"), true},
      {"%IS reads UTF-8, not ANSI", WTEXT("%IS"), WTEXT("%S"), false},
      {"%lS reads wide text", WTEXT("%lS"), WTEXT("%s"), true},
      {"%c is no %s", WTEXT("%c"), WTEXT("%s"), false},
      {"%C reads an ANSI character", WTEXT("%C"), WTEXT("%c"), false},
      {"%lc is %c", WTEXT("%lc"), WTEXT("%c"), true},
      {"flags, width and precision may differ", WTEXT("%-20.5s|%+05d"), WTEXT("%s|%d"), true},
      {"width at the bound", WTEXT("%128s"), WTEXT("%s"), true},
      {"width beyond the bound", WTEXT("%129s"), WTEXT("%s"), false},
      {"huge width", WTEXT("%99999999999999999999s"), WTEXT("%s"), false},
      {"precision beyond the bound", WTEXT("%.129s"), WTEXT("%s"), false},
      {"* width reads an int", WTEXT("%*s"), WTEXT("%s"), false},
      {"* precision reads an int", WTEXT("%.*s"), WTEXT("%s"), false},
      {"* matches *", WTEXT("%*d"), WTEXT("%*d"), true},
      {"%u is no %d", WTEXT("%u"), WTEXT("%d"), false},
      {"%i and %D are %d", WTEXT("%i %D"), WTEXT("%d %d"), true},
      {"%X is %x", WTEXT("%X"), WTEXT("%x"), true},
      {"%ld is 32 bits", WTEXT("%ld"), WTEXT("%d"), true},
      {"%lld reads 64 bits", WTEXT("%lld"), WTEXT("%d"), false},
      {"%I64d is %lld", WTEXT("%I64d"), WTEXT("%lld"), true},
      {"%I32d is %d", WTEXT("%I32d"), WTEXT("%d"), true},
      {"%hd cuts the value", WTEXT("%hd"), WTEXT("%d"), false},
      {"%p is no %x", WTEXT("%p"), WTEXT("%x"), false},
      {"%f is no %d", WTEXT("%f"), WTEXT("%d"), false},
      {"%n is refused", WTEXT("%n"), WTEXT(""), false},
      {"an unknown letter is refused", WTEXT("50% Rabatt"), WTEXT("50 off"), false},
      {"\"% s\" is a conversion", WTEXT("50% sicher"), WTEXT("50 sure"), false},
      {"%-% is refused", WTEXT("%-%"), WTEXT(""), false},
      {"% at the end is refused", WTEXT("100%"), WTEXT("100"), false},
      {"flags at the end are refused", WTEXT("100%-"), WTEXT("100"), false},
      {"a refused reference takes nothing", WTEXT("x"), WTEXT("%n"), false},
      {"within the count", WTEXT("%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d"),
       WTEXT("%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d"), true},
      {"beyond the count", WTEXT("%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d"),
       WTEXT("%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameConversions(c.text, c.reference), c.same)
        << c.why << ": " << Escaped(c.text) << " / " << Escaped(c.reference);
    EXPECT_EQ(SameConversions(c.text, W(c.text).size(), TextConversionList(c.reference)), c.same)
        << c.why << ", against the listed reference";
  }
  // The built-in texts themselves pass.
  for (int id = 1; id <= kTextIdCount; ++id)
    EXPECT_TRUE(SameConversions(BuiltInText(id), BuiltInText(id))) << id;
  EXPECT_TRUE(SameConversions(WTEXT("\u2713 Gepr\u00FCft von %s"), BuiltInText(588)));
  EXPECT_FALSE(SameConversions(WTEXT("Datei: %s %s %s"), BuiltInText(TEXT_WINTEXT_SCAN_FILE)));
}

TEST(TextConversions, WhatEachReads) {
  using A = TextArgument;
  TextConversion list[kMaxTextConversions];
  ASSERT_EQ(ListTextConversions(WTEXT("%*.*s %S %IS %llu %hX %c %C %P %G %% %s"), list,
                                kMaxTextConversions),
            12);
  const TextConversion expected[] = {
      {'*', A::kInt},      {'*', A::kInt},      {'s', A::kWideText}, {'s', A::kAnsiText},
      {'s', A::kUtf8Text}, {'u', A::kInt64},    {'x', A::kShortInt}, {'c', A::kWideChar},
      {'c', A::kAnsiChar}, {'p', A::kPointer},  {'g', A::kDouble},   {'s', A::kWideText}};
  for (size_t i = 0; i < 12; ++i) EXPECT_TRUE(list[i] == expected[i]) << i;
  EXPECT_EQ(ListTextConversions(WTEXT("%s%s"), list, 1), -1) << "more than the capacity";
  EXPECT_EQ(ListTextConversions(nullptr, list, 1), 0);
}

// ---- text ids ----

TEST(TextIds, NamesAndBuiltInTexts) {
  struct Case { const WChar* name; int id; };
  const Case cases[] = {
      {WTEXT("NativeLanguageName"), 1},
      {WTEXT("MainViruslistInfoDateiname"), 277},
      {WTEXT("WINTEXT_SCAN_COMPLETE"), 584},
      {WTEXT("WINTEXT_SUBJECT"), 591},
      {WTEXT("TEXT_002"), 2},
      {WTEXT("TEXT_652"), 652},
      {WTEXT("TEXT_584"), 0},  // a named id has no generic name
      {WTEXT("WINTEXT_INFECTED_NOT_REMOVED"), 653},
      {WTEXT("WINTEXT_MSGBOX_T_VIRUS_NOT_REMOVED"), 654},
      {WTEXT("WINTEXT_MSGBOX_T_MORE_THREATS"), 656},
      {WTEXT("TEXT_653"), 0},
      {WTEXT("TEXT_655"), 0},
      {WTEXT("TEXT_000"), 0},
      {WTEXT("TEXT_02"), 0},
      {WTEXT("wintext_subject"), 0},  // letter case counts
      {WTEXT(" WINTEXT_SUBJECT"), 0},
      {WTEXT(""), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TextIdOfName(c.name, std::char_traits<WChar>::length(c.name)), c.id)
        << Escaped(c.name);
  for (int id = 1; id <= kTextIdCount; ++id) {
    const char* name = TextIdName(id);
    ASSERT_NE(name, nullptr);
    WString wide(name, name + std::strlen(name));
    EXPECT_EQ(TextIdOfName(wide.data(), wide.size()), id) << name;
  }
  EXPECT_EQ(W(BuiltInText(588))[0], 0x2713);
  EXPECT_EQ(W(BuiltInText(588)), WTEXT("\u2713 Scanned by %s"));
  EXPECT_EQ(W(BuiltInText(590)), WTEXT("Embeddded message scan: \"%s\""));
  EXPECT_EQ(W(BuiltInText(1)), WTEXT("English"));
  EXPECT_EQ(W(BuiltInText(2)), WTEXT("TEXT_002"));
  EXPECT_EQ(W(BuiltInText(653)), WTEXT("The attachment could not be removed. Do not open it."));
  for (int id : {0, -1, 657}) EXPECT_EQ(W(BuiltInText(id)), WTEXT("DefaultText"));
}

// ---- the manager ----

class CFakeSettings : public CLanguageSettings {
public:
  bool ReadLanguage(bool machineWide, CMyStringA& code) override {
    const std::string& value = machineWide ? machine : user;
    if (value.empty()) return false;
    code.Assign(value.c_str());
    return true;
  }
  uint32_t ReadForceMachineLanguage() override { return force; }
  bool WriteLanguage(bool machineWide, const char* code) override {
    writes.push_back(std::string(machineWide ? "HKLM " : "HKCU ") + code);
    if (machineWide && machineReadOnly) return false;
    (machineWide ? machine : user) = code;
    return true;
  }
  bool WriteForceMachineLanguage(uint32_t value) override {
    writes.push_back("force " + std::to_string(value));
    if (machineReadOnly) return false;
    force = value;
    return true;
  }
  uint16_t SystemUiLanguage() override { return ui; }

  std::string machine, user;
  uint32_t force = 0;
  uint16_t ui = 0x0409;
  bool machineReadOnly = false;
  std::vector<std::string> writes;
};

TEST(LanguageManagerChoice, Table) {
  struct Case {
    const char* why;
    const char* machine;
    uint32_t force;
    const char* user;
    uint16_t ui;
    const char* expected;
  };
  const Case cases[] = {
      {"forced machine value wins", "fr", 1, "de", 0x0409, "fr"},
      {"unforced machine value is not used", "fr", 0, "de", 0x0409, "de"},
      {"machine value alone without force", "fr", 0, "", 0x0407, "de"},
      {"user value", "", 1, "it", 0x0409, "it"},
      {"system German", "", 0, "", 0x0407, "de"},
      {"system Czech", "", 0, "", 0x0405, "cs"},
      {"system Persian", "", 0, "", 0x0429, "fa"},
      {"Croatian", "", 0, "", 0x041A, "hr"},
      {"Croatian (Bosnia), sublanguage 4", "", 0, "", 0x101A, "hr"},
      {"Serbian Latin", "", 0, "", 0x081A, "sr"},
      {"Serbian Cyrillic", "", 0, "", 0x0C1A, "sr"},
      {"unknown system language", "", 0, "", 0x0411, "en"},
  };
  for (const Case& c : cases) {
    CFakeSettings settings;
    settings.machine = c.machine;
    settings.force = c.force;
    settings.user = c.user;
    settings.ui = c.ui;
    LanguageManager manager(nullptr, settings);
    EXPECT_STREQ(manager.ChooseLanguage().GetString(), c.expected) << c.why;
  }
}

// A scratch folder with language files.
class LanguageManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
#ifdef _WIN32
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    static int serial = 0;
    folder_ = std::string(base) + "langtest" + std::to_string(GetCurrentProcessId()) + "_" +
              std::to_string(++serial);
    CreateDirectoryA(folder_.c_str(), nullptr);
    folder_ += "\\";
#else
    char name[] = "/tmp/langtestXXXXXX";
    folder_ = std::string(mkdtemp(name)) + "/";
#endif
    settings_.user = "de";
  }
  void TearDown() override {
    for (const std::string& file : files_) std::remove(file.c_str());
    std::string folder = folder_.substr(0, folder_.size() - 1);
#ifdef _WIN32
    RemoveDirectoryA(folder.c_str());
#else
    rmdir(folder.c_str());
#endif
  }
  void WriteFile(const char* code, const std::string& bytes) {
    std::string path = folder_ + "omlang." + code;
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    files_.push_back(path);
  }
  // A manager that writes every level into `log` loads `bytes` as the
  // German file.
  std::unique_ptr<LanguageManager> LoadLogged(const std::string& bytes, tarvixlib::CMyLogBuf& log) {
    log.EnableAllLevels();
    auto manager = std::make_unique<LanguageManager>(&log, settings_);
    manager->Initialize(folder_.c_str(), "omlang.");
    WriteFile("de", bytes);
    manager->LoadLanguage();
    return manager;
  }

  std::string folder_;
  std::vector<std::string> files_;
  CFakeSettings settings_;
};

TEST_F(LanguageManagerTest, LoadsTheFileWithTheLastLineWinning) {
  WriteFile("de",
            "# Deutsch\n"
            "NativeLanguageName=Deutsch\n"
            "WINTEXT_FROM=Von\n"
            "WINTEXT_SUBJECT=Betreff\n"
            "WINTEXT_SUBJECT=Betreff2\n"
            "NoSuchName=x\n"
            "WINTEXT_SCAN_COMPLETE=\n"
            " WINTEXT_FROM=leading space makes the name unknown\n");
  LanguageManager manager(nullptr, settings_);
  manager.Initialize(folder_.c_str(), "omlang.");
  EXPECT_STREQ(manager.LoadLanguage().GetString(), "de");
  EXPECT_EQ(W(manager.GetText(TEXT_NativeLanguageName)), WTEXT("Deutsch"));
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_FROM)), WTEXT("Von"));
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_SUBJECT)), WTEXT("Betreff2"));
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_SCAN_COMPLETE)), WTEXT(""))
      << "below the highest id of the file, an id without a line is empty";
  EXPECT_EQ(W(manager.GetText(600)), W(BuiltInText(600))) << "above it, the built-in text";
  for (int id : {-1, 657}) EXPECT_EQ(W(manager.GetText(id)), WTEXT("DefaultText"));
  EXPECT_EQ(W(manager.GetText(0)), WTEXT("")) << "index 0 lies below the count, never filled";
  EXPECT_EQ(settings_.writes, (std::vector<std::string>{"HKCU de", "HKLM de", "force 0"}));
  EXPECT_STREQ(manager.CurrentLanguage().GetString(), "de");
}

// The code becomes part of a file name, and another program may write the
// registry value it comes from: a code with a path in it is never looked
// for, and the texts stay as they were.
TEST_F(LanguageManagerTest, ACodeThatIsNoPlainCodeOpensNoFile) {
  WriteFile("de", "WINTEXT_FROM=Von\n");
  for (const char* code : {"de\\..\\omlang.de", "de/../omlang.de", "\\\\host\\share\\x",
                           "C:\\x", "de:x", "de ", "abcdefghijklmnopq"}) {
    SCOPED_TRACE(code);
    settings_.user = code;
    settings_.writes.clear();
    LanguageManager manager(nullptr, settings_);
    manager.Initialize(folder_.c_str(), "omlang.");
    manager.LoadLanguage();
    EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_FROM)), WTEXT("From"));
    EXPECT_STREQ(manager.CurrentLanguage().GetString(), "");
    EXPECT_TRUE(settings_.writes.empty());
  }
  for (const char* code : {"de", "pt-br", "zh_TW", "abcdefghijklmnop"})
    EXPECT_TRUE(IsPlainLanguageCode(code)) << code;
  EXPECT_FALSE(IsPlainLanguageCode(""));
  EXPECT_FALSE(IsPlainLanguageCode(nullptr));
}

TEST_F(LanguageManagerTest, CommentsOnlyPutsAnEmptyTableInPlace) {
  WriteFile("de", "# nothing here\n#WINTEXT_FROM=Von\n");
  LanguageManager manager(nullptr, settings_);
  manager.Initialize(folder_.c_str(), "omlang.");
  manager.LoadLanguage();
  EXPECT_STREQ(manager.CurrentLanguage().GetString(), "de");
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_FROM)), WTEXT("From"));
  EXPECT_EQ(settings_.writes.size(), 3u) << "the code is still written";
}

TEST_F(LanguageManagerTest, AMissingFileKeepsTheTableAndWritesNothing) {
  WriteFile("de", "WINTEXT_FROM=Von\n");
  LanguageManager manager(nullptr, settings_);
  manager.Initialize(folder_.c_str(), "omlang.");
  manager.LoadLanguage();
  settings_.writes.clear();
  settings_.user = "fr";  // no such file
  EXPECT_STREQ(manager.LoadLanguage().GetString(), "fr");
  EXPECT_TRUE(settings_.writes.empty());
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_FROM)), WTEXT("Von"));
  EXPECT_STREQ(manager.CurrentLanguage().GetString(), "de");
}

TEST_F(LanguageManagerTest, TextsHandedOutSurviveReloads) {
  WriteFile("de", "WINTEXT_FROM=Von\n");
  WriteFile("en", "WINTEXT_FROM=Sender\n");
  LanguageManager manager(nullptr, settings_);
  manager.Initialize(folder_.c_str(), "omlang.");
  manager.LoadLanguage();
  const WChar* held = manager.GetText(TEXT_WINTEXT_FROM);
  settings_.user = "en";
  manager.LoadLanguage();
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_FROM)), WTEXT("Sender"));
  EXPECT_EQ(W(held), WTEXT("Von")) << "the replaced table is kept (ASan sees a use after free)";
  // The same file again keeps the table in place.
  const WChar* current = manager.GetText(TEXT_WINTEXT_FROM);
  manager.LoadLanguage();
  EXPECT_EQ(manager.GetText(TEXT_WINTEXT_FROM), current);
}

TEST_F(LanguageManagerTest, ReadersRaceReloadsSafely) {
  WriteFile("de", "WINTEXT_FROM=Von\n");
  WriteFile("en", "WINTEXT_FROM=Sender\n");
  LanguageManager manager(nullptr, settings_);
  manager.Initialize(folder_.c_str(), "omlang.");
  manager.LoadLanguage();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      WString text = W(manager.GetText(TEXT_WINTEXT_FROM));
      if (text != WTEXT("Von") && text != WTEXT("Sender")) ++bad;
    }
  });
  for (int i = 0; i < 50; ++i) {
    settings_.user = i % 2 ? "de" : "en";
    manager.LoadLanguage();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// The log entries at one level that name `what`.
size_t EntriesNaming(tarvixlib::CMyLogBuf& log, uint32_t level, const char* what) {
  size_t n = 0;
  for (size_t i = 0; i < log.Count(); ++i)
    if (log.LevelAt(i) == level && std::strstr(log.TextAt(i), what)) ++n;
  return n;
}

// A text is taken only when it reads the arguments its built-in text
// reads; else the id keeps the built-in text and the log warns once for
// it. The later line for an id still wins, good or bad.
TEST_F(LanguageManagerTest, TextsWithOtherConversionsKeepTheBuiltInText) {
  WriteFile("de",
            "WINTEXT_SCAN_FILE=Datei: %s %s %s\n"
            "WINTEXT_SCANWINDOW_TITEL=%s - E-Mail wird gepr\xC3\xBC" "ft ...\n"
            "WINTEXT_SCAN_RESULT_CLEAN=Gepr\xC3\xBC" "ft von %d\n"
            "WINTEXT_SCAN_COMPLETE=Pr\xC3\xBC" "fung zu 100% fertig\n"
            "WINTEXT_MSGBOX_VIRUS_FOUND=%s - Bedrohung %n\n"
            "WINTEXT_MSGBOX_VIRUS_FOUND=%s %s\n"
            "WINTEXT_SCAN_SUBMAIL=Eingebettete Nachricht: %ls\n"
            "WINTEXT_FROM=Von\n"
            "WINTEXT_FROM=Von %s\n"
            "WINTEXT_SUBJECT=%s\n"
            "WINTEXT_SUBJECT=Betreff 100%%\n");
  tarvixlib::CMyLogBuf log;
  log.EnableAllLevels();
  LanguageManager manager(&log, settings_);
  manager.Initialize(folder_.c_str(), "omlang.");
  manager.LoadLanguage();
  struct {
    int id;
    const char* name;
    const WChar* text;  // null: the built-in text
  } const expected[] = {
      {TEXT_WINTEXT_SCAN_FILE, "WINTEXT_SCAN_FILE", nullptr},
      {TEXT_WINTEXT_SCANWINDOW_TITEL, nullptr, WTEXT("%s - E-Mail wird gepr\u00FCft ...")},
      {TEXT_WINTEXT_SCAN_RESULT_CLEAN, "WINTEXT_SCAN_RESULT_CLEAN", nullptr},
      {TEXT_WINTEXT_SCAN_COMPLETE, "WINTEXT_SCAN_COMPLETE", nullptr},
      {TEXT_WINTEXT_MSGBOX_VIRUS_FOUND, "WINTEXT_MSGBOX_VIRUS_FOUND", nullptr},
      {TEXT_WINTEXT_SCAN_SUBMAIL, nullptr, WTEXT("Eingebettete Nachricht: %ls")},
      {TEXT_WINTEXT_FROM, "WINTEXT_FROM", nullptr},
      {TEXT_WINTEXT_SUBJECT, "WINTEXT_SUBJECT", WTEXT("Betreff 100%%")},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(W(manager.GetText(e.id)), e.text ? W(e.text) : W(BuiltInText(e.id)));
    if (e.name) {
      EXPECT_EQ(EntriesNaming(log, tarvixlib::kLogWarn, e.name), 1u);
    }
  }
  EXPECT_EQ(EntriesNaming(log, tarvixlib::kLogWarn, ""), 6u) << "one warning per refused id";
  EXPECT_EQ(EntriesNaming(log, tarvixlib::kLogWarn, "(587)"), 1u) << "the id's number, too";
  // The scan's own call for the attachment line.
  tarvixlib::CMyStringW line;
  line.Format(manager.GetText(TEXT_WINTEXT_SCAN_FILE), WTEXT("a.doc"));
  EXPECT_EQ(W(line), WTEXT("File: a.doc"));
  EXPECT_STREQ(manager.CurrentLanguage().GetString(), "de");
}

// A "%" anywhere in a line, wherever the reader's vectors and spans fall,
// gets the text checked: a conversion where the built-in text has none is
// refused, a literal "%%" is taken; a quoted or escaped line the same.
TEST(LanguageTableLoad, APercentSignAnywhereIsChecked) {
  struct Line {
    int id;
    std::string text;
    bool taken;
  };
  std::vector<Line> lines;
  int id = 2;
  for (const char* filler : {"x", "\xC3\xA4"}) {
    for (size_t length = 0; length <= 40; ++length) {
      std::string before;
      for (size_t i = 0; i < length; ++i) before += filler;
      lines.push_back({id++, before + "% s", false});
      lines.push_back({id++, before + "100%%", true});
    }
  }
  lines.push_back({id++, "\"quoted % s\"", false});
  lines.push_back({id++, "escaped\\n% s", false});
  std::string file;
  for (const Line& line : lines) {
    char name[16];
    std::snprintf(name, sizeof name, "TEXT_%03d=", line.id);
    file += name + line.text + "\r\n";
  }
  for (size_t chunk : {1u, 5u, 16u, 32768u}) {
    SCOPED_TRACE(chunk);
    tarvixlib::CMyStreamBuf stream(chunk);
    stream.Write(file.data(), file.size());
    stream.Seek(0, nullptr, 0);
    LanguageTable table("xx");
    ASSERT_TRUE(table.Load(stream, nullptr));
    for (const Line& line : lines) {
      SCOPED_TRACE(line.text);
      ASSERT_NE(table.Get(static_cast<uint32_t>(line.id)), nullptr);
      WString text = W(table.Get(static_cast<uint32_t>(line.id)));
      if (line.taken)
        EXPECT_EQ(Utf8(text), line.text);
      else
        EXPECT_EQ(text, W(BuiltInText(line.id)));
    }
  }
}

// A file beyond the bound is no language file: nothing of it is used,
// however good its first lines are.
TEST_F(LanguageManagerTest, AFileBeyondTheBoundLeavesTheTexts) {
  std::string bytes = "WINTEXT_FROM=Von\n";
  const std::string filler = "# " + std::string(1000, '-') + "\n";
  while (bytes.size() <= kLanguageFileMaxBytes) bytes += filler;
  WriteFile("de", bytes);
  tarvixlib::CMyLogBuf log;
  LanguageManager manager(&log, settings_);
  manager.Initialize(folder_.c_str(), "omlang.");
  manager.LoadLanguage();
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_FROM)), WTEXT("From"));
  EXPECT_STREQ(manager.CurrentLanguage().GetString(), "");
  EXPECT_TRUE(settings_.writes.empty());
  EXPECT_EQ(EntriesNaming(log, tarvixlib::kLogAlert, "longer than"), 1u);
}

// A 1 MiB line, names of no id, broken UTF-8 and one id set thousands of
// times load what they can, and the log names a bounded number of the
// lines skipped.
TEST_F(LanguageManagerTest, HostileLinesLoadWithABoundedLog) {
  std::string bytes = "WINTEXT_FROM=" + std::string(1 << 20, 'x') + "\n";
  for (const char* name : {"TEXT_657", "TEXT_000", "TEXT_999", "TEXT_584", "TEXT_-12", "NoName"})
    for (int i = 0; i < 100; ++i) bytes += std::string(name) + "=y\n";
  bytes += "WINTEXT_SUB\xFF" "JECT=Betr\xC3" "eff\n";  // invalid bytes produce nothing
  bytes += "WINTEXT_SCAN_FILE\n";                       // no text
  for (int i = 0; i < 3000; ++i)  // one id again and again: the last line wins
    bytes += "WINTEXT_SCAN_COMPLETE=Fertig " + std::to_string(i) + std::string(40, '.') + "\n";
  tarvixlib::CMyLogBuf log;
  auto loaded = LoadLogged(bytes, log);
  LanguageManager& manager = *loaded;
  const size_t name = std::strlen("WINTEXT_FROM=");
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_FROM)), WString(kLanguagePieceChars - name, 'x'))
      << "the line's first piece";
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_SUBJECT)), WTEXT("Betreff"));
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_SCAN_FILE)), WTEXT("")) << "below the highest id";
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_SCAN_COMPLETE)),
            WTEXT("Fertig 2999") + WString(40, '.'));
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_MSGBOX_T_MORE_THREATS)),
            W(BuiltInText(TEXT_WINTEXT_MSGBOX_T_MORE_THREATS)));
  EXPECT_EQ(EntriesNaming(log, tarvixlib::kLogDebug, "Invalid Id"),
            LanguageTable::kMaxLoggedLines);
  EXPECT_EQ(EntriesNaming(log, tarvixlib::kLogDebug, "further lines skipped"), 1u);
  EXPECT_LE(log.Count(), LanguageTable::kMaxLoggedLines + 4);
}

// A file whose every text reads other arguments: each id keeps its
// built-in text, and the log names a bounded number of them, then counts
// the rest in one entry.
TEST_F(LanguageManagerTest, RefusedTextsAreNamedUpToTheBound) {
  std::string bytes;
  for (int id = 1; id <= kTextIdCount; ++id) bytes += std::string(TextIdName(id)) + "=%n %p\n";
  tarvixlib::CMyLogBuf log;
  auto manager = LoadLogged(bytes, log);
  for (int id : {1, int{TEXT_WINTEXT_SCAN_FILE}, int{TEXT_WINTEXT_MSGBOX_VIRUS_FOUND}, int{kTextIdCount}})
    EXPECT_EQ(W(manager->GetText(id)), W(BuiltInText(id))) << id;
  EXPECT_EQ(EntriesNaming(log, tarvixlib::kLogWarn, "does not take the arguments"),
            LanguageTable::kMaxLoggedLines);
  std::string rest =
      std::to_string(kTextIdCount - LanguageTable::kMaxLoggedLines) + " further language texts";
  EXPECT_EQ(EntriesNaming(log, tarvixlib::kLogWarn, rest.c_str()), 1u);
  EXPECT_EQ(EntriesNaming(log, tarvixlib::kLogWarn, ""), LanguageTable::kMaxLoggedLines + 1);
}

// Two files in turn, 200 times, without a release: the tables alive stay
// within the bound, and a text handed out at the start stays readable
// (under AddressSanitizer a freed one would be a use after free) until
// the release frees all but the current table.
TEST_F(LanguageManagerTest, AlternatingReloadsKeepTheTablesBounded) {
  WriteFile("de", "WINTEXT_FROM=Von\n");
  WriteFile("en", "WINTEXT_FROM=Sender\n");
  const size_t before = LanguageTable::LiveCount();
  LanguageManager manager(nullptr, settings_);
  manager.Initialize(folder_.c_str(), "omlang.");
  manager.LoadLanguage();
  const WChar* held = manager.GetText(TEXT_WINTEXT_FROM);
  size_t most = 0;
  for (int i = 0; i < 200; ++i) {
    settings_.user = i % 2 ? "de" : "en";
    manager.LoadLanguage();
    ASSERT_EQ(W(manager.GetText(TEXT_WINTEXT_FROM)), i % 2 ? WTEXT("Von") : WTEXT("Sender"));
    most = std::max(most, LanguageTable::LiveCount() - before);
  }
  EXPECT_LE(most, LanguageManager::kMaxRetiredTables + 1);
  EXPECT_EQ(W(held), WTEXT("Von"));
  manager.ReleaseRetiredTables();
  EXPECT_EQ(LanguageTable::LiveCount() - before, 1u);
  EXPECT_EQ(manager.RetiredTableCount(), 0u);
}

// New texts on every reload: once kMaxRetiredTables tables wait, a reload
// keeps the texts in place (and writes no settings) until the owner
// releases; every text handed out meanwhile stays readable.
TEST_F(LanguageManagerTest, NewTextsWaitForTheReleaseBeyondTheCap) {
  tarvixlib::CMyLogBuf log;
  const size_t before = LanguageTable::LiveCount();
  LanguageManager manager(&log, settings_);
  manager.Initialize(folder_.c_str(), "omlang.");
  const int cap = static_cast<int>(LanguageManager::kMaxRetiredTables);
  std::vector<const WChar*> held;
  for (int n = 0; n <= cap + 3; ++n) {
    SCOPED_TRACE(n);
    WriteFile("de", "WINTEXT_FROM=Von " + std::to_string(n) + "\n");
    settings_.writes.clear();
    manager.LoadLanguage();
    int shown = n <= cap ? n : cap;
    EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_FROM)),
              WString(WTEXT("Von ")) + static_cast<WChar>('0' + shown));
    EXPECT_EQ(settings_.writes.empty(), n > cap);
    EXPECT_LE(LanguageTable::LiveCount() - before, LanguageManager::kMaxRetiredTables + 1);
    held.push_back(manager.GetText(TEXT_WINTEXT_FROM));
  }
  EXPECT_EQ(EntriesNaming(log, tarvixlib::kLogAlert, "wait to be released"), 3u);
  for (size_t n = 0; n < held.size(); ++n)
    EXPECT_EQ(W(held[n]), WString(WTEXT("Von ")) + static_cast<WChar>('0' + std::min<int>(n, cap)));

  EXPECT_EQ(manager.ReleaseRetiredTables(), LanguageManager::kMaxRetiredTables);
  EXPECT_EQ(LanguageTable::LiveCount() - before, 1u);
  EXPECT_EQ(W(held.back()), WTEXT("Von ") + WString(1, static_cast<WChar>('0' + cap)))
      << "the current table stays";
  manager.LoadLanguage();
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_FROM)),
            WTEXT("Von ") + WString(1, static_cast<WChar>('0' + cap + 3)));
  EXPECT_EQ(manager.RetiredTableCount(), 1u);
}

// Settings whose language read waits while `hold` is set: a load in
// progress on another thread, holding the manager's lock.
class CHoldingSettings : public CFakeSettings {
public:
  bool ReadLanguage(bool machineWide, CMyStringA& code) override {
    if (hold) {
      entered = true;
      // Only a guard against a hang: the test lets go long before.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (hold && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return CFakeSettings::ReadLanguage(machineWide, code);
  }
  std::atomic<bool> hold{false};
  std::atomic<bool> entered{false};
};

// Outlook's thread never waits for a load: a release while one reads
// returns at once.
TEST_F(LanguageManagerTest, AReleaseNeverWaitsForALoad) {
  WriteFile("de", "WINTEXT_FROM=Von\n");
  WriteFile("en", "WINTEXT_FROM=Sender\n");
  CHoldingSettings settings;
  settings.user = "de";
  LanguageManager manager(nullptr, settings);
  manager.Initialize(folder_.c_str(), "omlang.");
  manager.LoadLanguage();
  settings.user = "en";
  manager.LoadLanguage();
  ASSERT_EQ(manager.RetiredTableCount(), 1u);

  settings.hold = true;
  std::atomic<bool> loaded{false};
  std::thread loader([&] {
    manager.LoadLanguage();
    loaded = true;
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!settings.entered && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(settings.entered);
  // The load holds no lock while it reads: the release frees what waits
  // at once.
  size_t released = manager.ReleaseRetiredTables();
  bool loadedMeanwhile = loaded;
  settings.hold = false;
  loader.join();
  EXPECT_EQ(released, 1u);
  EXPECT_FALSE(loadedMeanwhile) << "the release must return while the load reads";
  EXPECT_EQ(manager.RetiredTableCount(), 0u);
}

// A log whose first entry waits for the test: a LOG exchange held by the
// service.
class CHeldLog : public tarvixlib::CMyLog {
public:
  void Write(uint32_t, const char*, va_list) override {
    if (entered.exchange(true)) return;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (hold && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<bool> hold{true};
  std::atomic<bool> entered{false};
};

// A load whose warning waits for a slow log holds no lock meanwhile: the
// manager is initialized, asked and loaded again on another thread (a full
// load on Outlook's thread) without waiting for that log line.
TEST_F(LanguageManagerTest, ALoadLogsAfterItLetGoOfTheLock) {
  WriteFile("de", "WINTEXT_FROM=Von %s\nWINTEXT_SUBJECT=Betreff\n");
  CHeldLog log;
  log.EnableAllLevels();
  LanguageManager manager(&log, settings_);
  log.hold = false;
  manager.Initialize(folder_.c_str(), "omlang.");
  log.entered = false;
  log.hold = true;
  std::thread listener([&] { manager.LoadLanguage(); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!log.entered && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(log.entered) << "the load logs";
  std::atomic<bool> done{false};
  std::thread outlook([&] {
    manager.Initialize(folder_.c_str(), "omlang.");
    manager.FilePath();
    manager.RetiredTableCount();
    manager.LoadLanguage();
    done = true;
  });
  end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool doneWhileHeld = done;
  log.hold = false;
  outlook.join();
  listener.join();
  EXPECT_TRUE(doneWhileHeld) << "the other thread waited for the held log line";
  EXPECT_EQ(W(manager.GetText(TEXT_WINTEXT_SUBJECT)), WTEXT("Betreff"));
}

TEST_F(LanguageManagerTest, InitializeAddsTheMissingSeparator) {
  LanguageManager manager(nullptr, settings_);
  manager.Initialize("C:\\Tarvix\\..\\image", "omlang.");
  EXPECT_STREQ(manager.FilePath().GetString(), "C:\\Tarvix\\..\\image\\");
  manager.Initialize("C:\\x\\", "omlang.");
  EXPECT_STREQ(manager.FilePath().GetString(), "C:\\x\\");
}

TEST(LanguageManagerSave, WritesEachValueAloneEvenWhenOneFails) {
  CFakeSettings settings;
  settings.machineReadOnly = true;
  LanguageManager manager(nullptr, settings);
  manager.SaveLanguage("it", true);
  EXPECT_EQ(settings.writes, (std::vector<std::string>{"HKCU it", "HKLM it", "force 1"}));
  EXPECT_EQ(settings.user, "it");
}

}  // namespace
}  // namespace mapilib
