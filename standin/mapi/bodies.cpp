// A message's bodies as a store keeps them: one native body, the other
// formats made from it when they are read.
#include <mapitags.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "mapistore.h"

namespace tarvixstandin {
namespace mapi {
namespace {

constexpr ULONG kBodyId = PROP_ID(PR_BODY_W);
constexpr ULONG kHtmlId = PROP_ID(kHtmlTag);
constexpr ULONG kRtfId = PROP_ID(PR_RTF_COMPRESSED);
constexpr ULONG kMela = 0x414C454D;  // "MELA": compressed RTF kept uncompressed
constexpr ULONG kLzfu = 0x75465A4C;  // "LZFu": compressed RTF compressed, as stores keep it
// What an LZFu text's dictionary starts with (MS-OXRTFCP).
constexpr char kLzfuPrefix[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss "
    "\\fmodern \\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier"
    "{\\colortbl\\red0\\green0\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(sizeof kLzfuPrefix - 1 == 207, "the dictionary's prefix is 207 bytes");
// An RTF text larger than this is not unpacked: a hostile size cannot make
// the store allocate without end.
constexpr uint32_t kMaxRtfSize = 64u << 20;
// Deeper RTF groups than this are skipped whole: a hostile text cannot
// make the reader's state grow without end.
constexpr size_t kMaxRtfDepth = 256;

ULONG NativeOfId(ULONG id) {
  return id == kBodyId ? kNativePlain : id == kHtmlId ? kNativeHtml : id == kRtfId ? kNativeRtf : 0;
}
ULONG IdOfNative(ULONG native) {
  return native == kNativePlain ? kBodyId
         : native == kNativeHtml ? kHtmlId
         : native == kNativeRtf  ? kRtfId
                                 : 0;
}

// The code page of the message's HTML bytes: PR_INTERNET_CPID when it is
// one this machine knows, else the ANSI code page.
UINT CodePageOf(const std::vector<Prop>& props) {
  const Prop* cpid = FindProp(props, PROP_ID(kInternetCpidTag));
  if (cpid && PROP_TYPE(cpid->tag) == PT_LONG && cpid->number > 0 && cpid->number < 65536)
    return static_cast<UINT>(cpid->number);
  return CP_ACP;
}

// The code pages of mail that MultiByteToWideChar may not know by itself
// (ISO-2022-JP and its kin): Windows converts them through MLang, and so
// does the store here.
bool DecodeThroughMlang(const std::string& bytes, UINT codePage, std::wstring* out) {
  using ConvertFn = HRESULT(WINAPI*)(DWORD*, DWORD, LPCSTR, INT*, LPWSTR, INT*);
  static HMODULE mlang = LoadLibraryW(L"mlang.dll");
  auto convert = mlang ? reinterpret_cast<ConvertFn>(reinterpret_cast<void*>(
                             GetProcAddress(mlang, "ConvertINetMultiByteToUnicode")))
                       : nullptr;
  if (!convert || bytes.size() > 0x7FFFFFFF / 2) return false;
  DWORD mode = 0;
  INT size = static_cast<INT>(bytes.size());
  INT units = size * 2 + 16;  // more than any of these code pages makes of a byte
  out->assign(static_cast<size_t>(units), L'\0');
  if (convert(&mode, codePage, bytes.data(), &size, &(*out)[0], &units) != S_OK || units < 0)
    return false;
  out->resize(static_cast<size_t>(units));
  return true;
}

std::wstring Decode(const std::string& bytes, UINT codePage) {
  if (bytes.empty()) return {};
  if (!IsValidCodePage(codePage)) {
    std::wstring out;
    if (DecodeThroughMlang(bytes, codePage, &out)) return out;
    codePage = CP_ACP;
  }
  int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0)
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), &out[0], n);
  return out;
}

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f'; }
wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? c + 32 : c; }

// Whether `text` at `at` starts with `word` (ASCII, letter case ignored).
bool StartsWith(const std::wstring& text, size_t at, const wchar_t* word) {
  for (size_t i = 0; word[i]; ++i)
    if (at + i >= text.size() || Lower(text[at + i]) != word[i]) return false;
  return true;
}

// Plain text being written: runs of blanks become one, a line break ends
// the line without the blanks before it.
class CTextOut {
public:
  void Char(wchar_t c) {
    if (IsSpace(c)) {
      pendingSpace_ = !text_.empty() && !AtLineStart();
      return;
    }
    if (pendingSpace_) text_ += L' ';
    pendingSpace_ = false;
    AppendCodePoint(c);
  }
  void Raw(const std::wstring& s) {
    for (wchar_t c : s) Char(c);
  }
  void AppendCodePoint(wchar_t c) { text_ += c; }
  void Break() {
    pendingSpace_ = false;
    text_ += L"\r\n";
  }
  // A block starts on a line of its own.
  void BlockBreak() {
    if (!text_.empty() && !AtLineStart()) Break();
    pendingSpace_ = false;
  }
  std::wstring Take() { return std::move(text_); }

private:
  bool AtLineStart() const { return text_.size() >= 2 && text_.compare(text_.size() - 2, 2, L"\r\n") == 0; }
  std::wstring text_;
  bool pendingSpace_ = false;
};

void AppendUnit(std::wstring* out, unsigned long code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code >= 0x10000) {
    code -= 0x10000;
    *out += static_cast<wchar_t>(0xD800 + (code >> 10));
    *out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
  } else {
    *out += static_cast<wchar_t>(code);
  }
}

// An entity at `at` (the '&'): its text and the position after it; false
// when it is none this reader knows (the '&' then stands for itself).
bool Entity(const std::wstring& html, size_t at, std::wstring* text, size_t* next) {
  size_t end = at + 1;
  while (end < html.size() && end - at < 12 && html[end] != L';' && !IsSpace(html[end]) &&
         html[end] != L'&' && html[end] != L'<')
    ++end;
  if (end >= html.size() || html[end] != L';') return false;
  std::wstring name = html.substr(at + 1, end - at - 1);
  text->clear();
  if (name.size() > 1 && name[0] == L'#') {
    bool hex = name[1] == L'x' || name[1] == L'X';
    unsigned long code = 0;
    size_t digits = 0;
    for (size_t i = hex ? 2 : 1; i < name.size(); ++i, ++digits) {
      wchar_t c = name[i];
      int v = c >= L'0' && c <= L'9' ? c - L'0'
              : hex && Lower(c) >= L'a' && Lower(c) <= L'f' ? Lower(c) - L'a' + 10
                                                            : -1;
      if (v < 0) return false;
      code = code * (hex ? 16 : 10) + v;
      if (code > 0x10FFFF) code = 0x110000;  // stays out of range, no overflow
    }
    if (!digits) return false;
    AppendUnit(text, code);
  } else {
    static const struct {
      const wchar_t* name;
      wchar_t c;
    } named[] = {
    {L"amp", L'&'}, {L"lt", L'<'}, {L"gt", L'>'}, {L"quot", L'"'}, {L"apos", L'\''},
    {L"nbsp", 0x00A0},
    // HTML's Latin-1 names, and those of the punctuation mail programs write.
    {L"iexcl", 0x00A1}, {L"cent", 0x00A2}, {L"pound", 0x00A3}, {L"curren", 0x00A4},
    {L"yen", 0x00A5}, {L"brvbar", 0x00A6}, {L"sect", 0x00A7}, {L"uml", 0x00A8}, {L"copy", 0x00A9},
    {L"ordf", 0x00AA}, {L"laquo", 0x00AB}, {L"not", 0x00AC}, {L"shy", 0x00AD}, {L"reg", 0x00AE},
    {L"macr", 0x00AF}, {L"deg", 0x00B0}, {L"plusmn", 0x00B1}, {L"sup2", 0x00B2}, {L"sup3", 0x00B3},
    {L"acute", 0x00B4}, {L"micro", 0x00B5}, {L"para", 0x00B6}, {L"middot", 0x00B7},
    {L"cedil", 0x00B8}, {L"sup1", 0x00B9}, {L"ordm", 0x00BA}, {L"raquo", 0x00BB},
    {L"frac14", 0x00BC}, {L"frac12", 0x00BD}, {L"frac34", 0x00BE}, {L"iquest", 0x00BF},
    {L"Agrave", 0x00C0}, {L"Aacute", 0x00C1}, {L"Acirc", 0x00C2}, {L"Atilde", 0x00C3},
    {L"Auml", 0x00C4}, {L"Aring", 0x00C5}, {L"AElig", 0x00C6}, {L"Ccedil", 0x00C7},
    {L"Egrave", 0x00C8}, {L"Eacute", 0x00C9}, {L"Ecirc", 0x00CA}, {L"Euml", 0x00CB},
    {L"Igrave", 0x00CC}, {L"Iacute", 0x00CD}, {L"Icirc", 0x00CE}, {L"Iuml", 0x00CF},
    {L"ETH", 0x00D0}, {L"Ntilde", 0x00D1}, {L"Ograve", 0x00D2}, {L"Oacute", 0x00D3},
    {L"Ocirc", 0x00D4}, {L"Otilde", 0x00D5}, {L"Ouml", 0x00D6}, {L"times", 0x00D7},
    {L"Oslash", 0x00D8}, {L"Ugrave", 0x00D9}, {L"Uacute", 0x00DA}, {L"Ucirc", 0x00DB},
    {L"Uuml", 0x00DC}, {L"Yacute", 0x00DD}, {L"THORN", 0x00DE}, {L"szlig", 0x00DF},
    {L"agrave", 0x00E0}, {L"aacute", 0x00E1}, {L"acirc", 0x00E2}, {L"atilde", 0x00E3},
    {L"auml", 0x00E4}, {L"aring", 0x00E5}, {L"aelig", 0x00E6}, {L"ccedil", 0x00E7},
    {L"egrave", 0x00E8}, {L"eacute", 0x00E9}, {L"ecirc", 0x00EA}, {L"euml", 0x00EB},
    {L"igrave", 0x00EC}, {L"iacute", 0x00ED}, {L"icirc", 0x00EE}, {L"iuml", 0x00EF},
    {L"eth", 0x00F0}, {L"ntilde", 0x00F1}, {L"ograve", 0x00F2}, {L"oacute", 0x00F3},
    {L"ocirc", 0x00F4}, {L"otilde", 0x00F5}, {L"ouml", 0x00F6}, {L"divide", 0x00F7},
    {L"oslash", 0x00F8}, {L"ugrave", 0x00F9}, {L"uacute", 0x00FA}, {L"ucirc", 0x00FB},
    {L"uuml", 0x00FC}, {L"yacute", 0x00FD}, {L"thorn", 0x00FE}, {L"yuml", 0x00FF},
    {L"euro", 0x20AC}, {L"ndash", 0x2013}, {L"mdash", 0x2014}, {L"hellip", 0x2026},
    {L"bull", 0x2022}, {L"lsquo", 0x2018}, {L"rsquo", 0x2019}, {L"ldquo", 0x201C},
    {L"rdquo", 0x201D}, {L"sbquo", 0x201A}, {L"bdquo", 0x201E}, {L"trade", 0x2122},
    {L"dagger", 0x2020}, {L"Dagger", 0x2021}, {L"permil", 0x2030}, {L"lsaquo", 0x2039},
    {L"rsaquo", 0x203A}, {L"OElig", 0x0152}, {L"oelig", 0x0153}, {L"Scaron", 0x0160},
    {L"scaron", 0x0161}, {L"Yuml", 0x0178}, {L"fnof", 0x0192}, {L"circ", 0x02C6},
    {L"tilde", 0x02DC}};
    bool found = false;
    for (const auto& n : named)
      if (name == n.name) {
        *text = n.c;
        found = true;
      }
    if (!found) return false;
  }
  *next = end + 1;
  return true;
}

// The elements whose content is no text of the mail.
const wchar_t* const kSkippedElements[] = {L"head", L"script", L"style", L"title"};
// The elements that begin or end a line of their own.
const wchar_t* const kBlockElements[] = {L"p",  L"div", L"tr", L"li", L"h1", L"h2", L"h3",
                                         L"h4", L"h5",  L"h6", L"table", L"ul", L"ol",
                                         L"blockquote", L"pre", L"hr"};

// The end of the tag that starts at `at` ('<'): the position after its
// '>', quoted attribute values passed over; the text's end when it has none.
size_t TagEnd(const std::wstring& html, size_t at) {
  wchar_t quote = 0;
  for (size_t i = at + 1; i < html.size(); ++i) {
    wchar_t c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == L'"' || c == L'\'') {
      quote = c;
    } else if (c == L'>') {
      return i + 1;
    }
  }
  return html.size();
}

}  // namespace

std::wstring PlainFromHtml(const std::string& bytes, UINT codePage) {
  std::wstring html = Decode(bytes, codePage);
  CTextOut out;
  size_t i = 0;
  while (i < html.size()) {
    wchar_t c = html[i];
    if (c == L'&') {
      std::wstring text;
      size_t next = 0;
      if (Entity(html, i, &text, &next)) {
        for (wchar_t t : text) t == 0x00A0 ? out.AppendCodePoint(L' ') : out.Char(t);
        i = next;
      } else {
        out.Char(c);
        ++i;
      }
      continue;
    }
    if (c != L'<') {
      out.Char(c);
      ++i;
      continue;
    }
    if (StartsWith(html, i, L"<!--")) {
      size_t end = html.find(L"-->", i + 4);
      i = end == std::wstring::npos ? html.size() : end + 3;
      continue;
    }
    size_t end = TagEnd(html, i);
    size_t n = i + 1;
    bool closing = n < html.size() && html[n] == L'/';
    if (closing) ++n;
    std::wstring name;
    while (n < end && name.size() < 16 &&
           ((Lower(html[n]) >= L'a' && Lower(html[n]) <= L'z') ||
            (html[n] >= L'0' && html[n] <= L'9')))
      name += Lower(html[n++]);
    if (name.empty() && !closing && html[i + 1] != L'!' && html[i + 1] != L'?') {
      out.Char(c);  // a lone '<' is text
      ++i;
      continue;
    }
    i = end;
    bool skipped = false;
    for (const wchar_t* s : kSkippedElements) skipped = skipped || name == s;
    if (skipped && !closing) {
      // Everything up to the element's closing tag.
      std::wstring close = L"</" + name;
      size_t at = i;
      while (at < html.size() && !StartsWith(html, at, close.c_str())) ++at;
      i = at < html.size() ? TagEnd(html, at) : html.size();
      continue;
    }
    if (name == L"br") {
      out.Break();
      continue;
    }
    for (const wchar_t* b : kBlockElements)
      if (name == b) out.BlockBreak();
  }
  return out.Take();
}

std::string HtmlFromPlain(const std::wstring& text) {
  // Every character outside ASCII as a numeric reference: the bytes are
  // the same in any code page the message may have.
  std::string out = "<html><body>\r\n";
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    unsigned long code = c;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (code == L'\r') continue;
    if (code == L'\n') out += "<br>\r\n";
    else if (code == L'&') out += "&amp;";
    else if (code == L'<') out += "&lt;";
    else if (code == L'>') out += "&gt;";
    else if (code == L'"') out += "&quot;";
    else if (code >= 0x80 || (code < 0x20 && code != L'\t'))
      out += "&#" + std::to_string(code) + ";";
    else out += static_cast<char>(code);
  }
  out += "\r\n</body></html>\r\n";
  return out;
}

std::string RtfFromPlain(const std::wstring& text) {
  std::string rtf = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\uc1\\f0\\fs20 ";
  for (wchar_t c : text) {
    if (c == L'\r') continue;
    if (c == L'\n') rtf += "\\par\r\n";
    else if (c == L'\\' || c == L'{' || c == L'}') rtf += std::string("\\") + static_cast<char>(c);
    else if (c == L'\t') rtf += "\\tab ";
    else if (c >= 0x80 || c < 0x20)
      rtf += "\\u" + std::to_string(static_cast<short>(c)) + "?";
    else rtf += static_cast<char>(c);
  }
  rtf += "}";
  return rtf;
}

std::string CompressedRtf(const std::string& rtf) {
  auto le32 = [](uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  return le32(static_cast<uint32_t>(rtf.size() + 12)) + le32(static_cast<uint32_t>(rtf.size())) +
         le32(kMela) + le32(0) + rtf;
}

bool UncompressedRtf(const std::string& compressed, std::string* rtf) {
  if (compressed.size() < 16) return false;
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(compressed[at + i])) << (8 * i);
    return v;
  };
  uint32_t size = le32(0), raw = le32(4), type = le32(8);
  if (size != compressed.size() - 4) return false;
  if (type == kMela) {
    if (raw > compressed.size() - 16) return false;
    *rtf = compressed.substr(16, raw);
    return true;
  }
  if (type != kLzfu || raw > kMaxRtfSize) return false;
  // The CRC-32 of the compressed bytes (the standard table, started at 0,
  // not inverted): a damaged text is refused rather than misread.
  uint32_t crc = 0;
  for (size_t i = 16; i < compressed.size(); ++i) {
    crc ^= static_cast<unsigned char>(compressed[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  if (crc != le32(12)) return false;
  // Runs of eight items after a control byte (its bits from the lowest):
  // a literal byte, or a 12-bit dictionary offset and a 4-bit length (+2),
  // the offset of the write position itself ending the text. Every byte
  // made also goes into the 4096-byte dictionary.
  char dictionary[4096] = {};
  const size_t prefixSize = sizeof kLzfuPrefix - 1;
  std::memcpy(dictionary, kLzfuPrefix, prefixSize);
  size_t write = prefixSize;
  std::string out;
  out.reserve(raw);
  size_t at = 16;
  bool ended = false;
  while (!ended && at < compressed.size() && out.size() < raw) {
    unsigned char control = static_cast<unsigned char>(compressed[at++]);
    for (int bit = 0; bit < 8 && !ended && at < compressed.size() && out.size() < raw; ++bit) {
      if (!(control & (1u << bit))) {
        char c = compressed[at++];
        out += c;
        dictionary[write] = c;
        write = (write + 1) % sizeof dictionary;
        continue;
      }
      if (at + 1 >= compressed.size()) return false;
      unsigned reference = (static_cast<unsigned char>(compressed[at]) << 8) |
                           static_cast<unsigned char>(compressed[at + 1]);
      at += 2;
      size_t offset = reference >> 4, length = (reference & 0xF) + 2;
      if (offset == write) {
        ended = true;
        break;
      }
      for (size_t k = 0; k < length && out.size() < raw; ++k) {
        char c = dictionary[(offset + k) % sizeof dictionary];
        out += c;
        dictionary[write] = c;
        write = (write + 1) % sizeof dictionary;
      }
    }
  }
  if (out.size() != raw) return false;
  *rtf = std::move(out);
  return true;
}

std::wstring PlainFromRtf(const std::string& rtf) {
  struct Group {
    bool skip;
    int uc;
  };
  std::vector<Group> groups{{false, 1}};
  std::wstring out;
  std::string pendingBytes;  // \'hh bytes of one run, decoded together
  UINT codePage = 1252;
  int skipChars = 0;  // fallback characters after a \u
  auto flush = [&]() {
    if (pendingBytes.empty()) return;
    out += Decode(pendingBytes, IsValidCodePage(codePage) ? codePage : CP_ACP);
    pendingBytes.clear();
  };
  auto emit = [&](wchar_t c) {
    if (groups.back().skip) return;
    if (skipChars > 0) {
      --skipChars;
      return;
    }
    flush();
    out += c;
  };
  size_t i = 0;
  while (i < rtf.size()) {
    char c = rtf[i];
    if (c == '{') {
      if (groups.size() >= kMaxRtfDepth) return out;
      groups.push_back(groups.back());
      ++i;
      continue;
    }
    if (c == '}') {
      if (groups.size() > 1) groups.pop_back();
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '\\') {
      emit(static_cast<unsigned char>(c));
      ++i;
      continue;
    }
    ++i;
    if (i >= rtf.size()) break;
    char s = rtf[i];
    if (s == '\\' || s == '{' || s == '}') {
      emit(static_cast<unsigned char>(s));
      ++i;
      continue;
    }
    if (s == '*') {
      groups.back().skip = true;
      ++i;
      continue;
    }
    if (s == '~') {
      emit(L' ');
      ++i;
      continue;
    }
    if (s == '\'') {
      if (i + 2 < rtf.size() && isxdigit(static_cast<unsigned char>(rtf[i + 1])) &&
          isxdigit(static_cast<unsigned char>(rtf[i + 2]))) {
        if (!groups.back().skip) {
          if (skipChars > 0) --skipChars;
          else pendingBytes += static_cast<char>(std::stoi(rtf.substr(i + 1, 2), nullptr, 16));
        }
        i += 3;
      } else {
        ++i;
      }
      continue;
    }
    if (!isalpha(static_cast<unsigned char>(s))) {
      ++i;
      continue;
    }
    std::string word;
    while (i < rtf.size() && isalpha(static_cast<unsigned char>(rtf[i])) && word.size() < 32)
      word += rtf[i++];
    bool hasParam = false, negative = false;
    long param = 0;
    if (i < rtf.size() && rtf[i] == '-') {
      negative = true;
      ++i;
    }
    for (int digits = 0; i < rtf.size() && isdigit(static_cast<unsigned char>(rtf[i])) && digits < 10;
         ++digits, ++i) {
      param = param * 10 + (rtf[i] - '0');
      hasParam = true;
    }
    if (negative) param = -param;
    if (i < rtf.size() && rtf[i] == ' ') ++i;
    if (word == "fonttbl" || word == "colortbl" || word == "stylesheet" || word == "info" ||
        word == "pict" || word == "header" || word == "footer" || word == "object") {
      groups.back().skip = true;
    } else if (word == "par" || word == "line") {
      if (!groups.back().skip) {
        flush();
        out += L"\r\n";
      }
    } else if (word == "tab") {
      emit(L'\t');
    } else if (word == "uc" && hasParam) {
      groups.back().uc = param >= 0 && param < 8 ? static_cast<int>(param) : 1;
    } else if (word == "u" && hasParam) {
      if (!groups.back().skip) {
        flush();
        skipChars = 0;
        out += static_cast<wchar_t>(param < 0 ? param + 65536 : param);
        skipChars = groups.back().uc;
      }
    } else if (word == "ansicpg" && hasParam) {
      codePage = static_cast<UINT>(param);
    }
  }
  flush();
  return out;
}

ULONG NativeBodyOf(const std::vector<Prop>& props) {
  const Prop* info = FindProp(props, PROP_ID(kNativeBodyTag));
  if (info && PROP_TYPE(info->tag) == PT_LONG) {
    ULONG id = IdOfNative(static_cast<ULONG>(info->number));
    if (id && FindProp(props, id)) return static_cast<ULONG>(info->number);
  }
  // Without the property: the richest body the message holds.
  if (FindProp(props, kHtmlId)) return kNativeHtml;
  if (FindProp(props, kRtfId)) return kNativeRtf;
  if (FindProp(props, kBodyId)) return kNativePlain;
  return 0;
}

void BodyWritten(std::vector<Prop>& props, ULONG id) {
  ULONG native = NativeOfId(id);
  if (!native) return;
  if (!FindProp(props, id)) {
    // The native body deleted: no body is left to derive from.
    const Prop* info = FindProp(props, PROP_ID(kNativeBodyTag));
    if (info && IdOfNative(static_cast<ULONG>(info->number)) == id)
      RemoveProp(props, PROP_ID(kNativeBodyTag));
    return;
  }
  for (ULONG other : {kBodyId, kHtmlId, kRtfId})
    if (other != id) RemoveProp(props, other);
  SetProp(props, MakeNumber(kNativeBodyTag, native));
}

void KeepNativeBodyOnly(std::vector<Prop>& props) {
  const Prop* info = FindProp(props, PROP_ID(kNativeBodyTag));
  if (!info || PROP_TYPE(info->tag) != PT_LONG) return;
  ULONG id = IdOfNative(static_cast<ULONG>(info->number));
  if (id && FindProp(props, id)) BodyWritten(props, id);
}

bool DeriveBody(const std::vector<Prop>& props, ULONG id, Prop* out) {
  if (!NativeOfId(id) || FindProp(props, id)) return false;
  ULONG native = NativeBodyOf(props);
  const Prop* from = native ? FindProp(props, IdOfNative(native)) : nullptr;
  if (!from) return false;
  // The plain text first: every other format is made from it.
  std::wstring plain;
  if (native == kNativePlain) {
    Prop wide;
    if (!ConvertProp(*from, PT_UNICODE, &wide)) return false;
    plain = wide.text;
  } else if (native == kNativeHtml) {
    plain = PlainFromHtml(from->bytes, CodePageOf(props));
  } else {
    std::string rtf;
    if (!UncompressedRtf(from->bytes, &rtf)) return false;
    plain = PlainFromRtf(rtf);
  }
  if (id == kBodyId) {
    *out = MakeText(PR_BODY_W, std::move(plain));
  } else if (id == kHtmlId) {
    *out = MakeBinary(kHtmlTag, HtmlFromPlain(plain));
  } else {
    *out = MakeBinary(PR_RTF_COMPRESSED, CompressedRtf(RtfFromPlain(plain)));
  }
  return true;
}

bool BodyOrDerived(const std::vector<Prop>& props, ULONG id, Prop* out) {
  if (const Prop* stored = FindProp(props, id)) {
    *out = *stored;
    return true;
  }
  return DeriveBody(props, id, out);
}

}  // namespace mapi
}  // namespace tarvixstandin
