// The notice scanner as it was before its tags were read in one go and its
// runs skipped a vector at a time: a byte-wise reading of the HTML
// tokenizer's states, kept here only as the yardstick the product's scanner
// must agree with on every body and every way of cutting it into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "foundation/mystream.h"

namespace noticereference {

class CReferenceScanner {
public:
  static constexpr int64_t kNone = -1;

  // Looks at the next bytes of the body. True when the scan is done: the
  // top position needs no more than the first body tag.
  bool Feed(const uint8_t* data, size_t length);

  int64_t BodyOpenEnd() const { return bodyOpenEnd_; }      // after its '>'
  int64_t BodyCloseStart() const { return bodyCloseStart_; }  // at its '<'
  int64_t HtmlOpenEnd() const { return htmlOpenEnd_; }
  int64_t HtmlCloseStart() const { return htmlCloseStart_; }

  explicit CReferenceScanner(bool top) : top_(top) {}

private:
  enum State : uint8_t {
    kData,
    kTagOpen,             // after '<'
    kEndTagOpen,          // after "</"
    kTagName,
    kBeforeAttrName,
    kAttrName,
    kAfterAttrName,
    kBeforeAttrValue,
    kAttrValueQuoted,     // until quote_
    kAttrValueUnquoted,
    kAfterAttrValueQuoted,
    kSelfClosing,         // after a '/' in a tag
    kMarkupDecl,          // after "<!"
    kMarkupDeclDash,      // after "<!-"
    kBogusComment,        // declarations, "<?...", "</ ..." up to '>'
    kCommentStart,
    kCommentStartDash,
    kComment,
    kCommentEndDash,
    kCommentEnd,
    kCommentEndBang,
    // The text of title, textarea, style, xmp, iframe, noembed and
    // noframes: only their own end tag ends it.
    kRawText,
    kRawLessThan,
    kRawEndTagOpen,
    kRawEndTagName,
    // Script: its own end tag ends it, except inside "<!--" where a
    // "<script" starts a part that even "</script>" does not end.
    kScript,
    kScriptLessThan,
    kScriptEndTagOpen,
    kScriptEndTagName,
    kScriptEscapeStart,
    kScriptEscapeStartDash,
    kScriptEscaped,
    kScriptEscapedDash,
    kScriptEscapedDashDash,
    kScriptEscapedLessThan,
    kScriptEscapedEndTagOpen,
    kScriptEscapedEndTagName,
    kScriptDoubleEscapeStart,
    kScriptDoubleEscaped,
    kScriptDoubleEscapedDash,
    kScriptDoubleEscapedDashDash,
    kScriptDoubleEscapedLessThan,
    kScriptDoubleEscapeEnd,
    kPlaintext,           // the rest of the body is text
  };
  // Tag names that matter here; the longest has 9 letters.
  enum Name : uint8_t {
    kOther, kBody, kHtml, kTemplate, kPlaintextTag, kScriptTag,
    kTitle, kTextarea, kStyle, kXmp, kIframe, kNoembed, kNoframes,
  };
  static constexpr size_t kNameBytes = 10;

  static bool IsSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  }
  static bool IsAlpha(uint8_t c) { return static_cast<uint8_t>((c | 0x20) - 'a') < 26; }
  static char Lower(uint8_t c) { return static_cast<char>(c | 0x20); }
  static Name NameOf(const char* name, size_t length);
  static const char* TextOf(Name name);

  void StartName(bool endTag);
  void AddNameByte(uint8_t c);
  // A tag ended by '>' at `end` (the offset after it).
  void EmitTag(int64_t end);
  // The end tag name of raw text or script, one letter more; false when it
  // no longer matches (the bytes were text).
  bool MatchEndName(uint8_t c);
  // After an end tag name that matched whole: the tag goes on as an end tag.
  void ContinueEndTag(uint8_t c, int64_t at);

  bool top_;
  State state_ = kData;
  int64_t offset_ = 0;  // of the next byte fed
  int64_t tagStart_ = 0;
  bool endTag_ = false;
  char name_[kNameBytes] = {};
  size_t nameLength_ = 0;  // kNameBytes + 1: longer than any name that matters
  Name rawName_ = kOther;  // the element whose text is being read
  size_t matched_ = 0;     // letters of an end tag or "script" matched so far
  bool mismatch_ = false;
  uint8_t quote_ = 0;
  uint32_t templateDepth_ = 0;
  int64_t bodyOpenEnd_ = kNone;
  int64_t bodyCloseStart_ = kNone;
  int64_t htmlOpenEnd_ = kNone;
  int64_t htmlCloseStart_ = kNone;
};

inline CReferenceScanner::Name CReferenceScanner::NameOf(const char* name, size_t length) {
  // Every tag of the body comes here: the names are told apart by their
  // length first, so most tags cost one compare or none.
  auto is = [&](const char* text) { return std::memcmp(name, text, length) == 0; };
  switch (length) {
    case 3: return is("xmp") ? kXmp : kOther;
    case 4: return is("body") ? kBody : is("html") ? kHtml : kOther;
    case 5: return is("title") ? kTitle : is("style") ? kStyle : kOther;
    case 6: return is("script") ? kScriptTag : is("iframe") ? kIframe : kOther;
    case 7: return is("noembed") ? kNoembed : kOther;
    case 8:
      return is("template") ? kTemplate : is("textarea") ? kTextarea
             : is("noframes") ? kNoframes : kOther;
    case 9: return is("plaintext") ? kPlaintextTag : kOther;
    default: return kOther;
  }
}

inline const char* CReferenceScanner::TextOf(Name name) {
  switch (name) {
    case kScriptTag: return "script";
    case kTitle: return "title";
    case kTextarea: return "textarea";
    case kStyle: return "style";
    case kXmp: return "xmp";
    case kIframe: return "iframe";
    case kNoembed: return "noembed";
    case kNoframes: return "noframes";
    default: return "";
  }
}

inline void CReferenceScanner::StartName(bool endTag) {
  endTag_ = endTag;
  nameLength_ = 0;
}

inline void CReferenceScanner::AddNameByte(uint8_t c) {
  if (nameLength_ >= kNameBytes || !IsAlpha(c)) {
    nameLength_ = kNameBytes + 1;  // no name that matters
    return;
  }
  name_[nameLength_++] = Lower(c);
}

inline void CReferenceScanner::EmitTag(int64_t end) {
  Name name = NameOf(name_, nameLength_);
  state_ = kData;
  bool own = templateDepth_ == 0;  // not inside a template's inert content
  if (endTag_) {
    if (name == kBody && own) bodyCloseStart_ = tagStart_;
    if (name == kHtml && own) htmlCloseStart_ = tagStart_;
    if (name == kTemplate && templateDepth_ > 0) --templateDepth_;
    return;
  }
  switch (name) {
    case kBody:
      if (own && bodyOpenEnd_ == kNone) bodyOpenEnd_ = end;
      break;
    case kHtml:
      if (own && htmlOpenEnd_ == kNone) htmlOpenEnd_ = end;
      break;
    case kTemplate:
      if (templateDepth_ < UINT32_MAX) ++templateDepth_;
      break;
    case kPlaintextTag:
      state_ = kPlaintext;
      break;
    case kScriptTag:
      rawName_ = name;
      state_ = kScript;
      break;
    case kTitle: case kTextarea: case kStyle: case kXmp: case kIframe: case kNoembed:
    case kNoframes:
      rawName_ = name;
      state_ = kRawText;
      break;
    default:
      break;
  }
}

inline bool CReferenceScanner::MatchEndName(uint8_t c) {
  const char* want = TextOf(rawName_);
  if (!IsAlpha(c) || matched_ >= std::strlen(want) || Lower(c) != want[matched_]) return false;
  ++matched_;
  return true;
}

inline void CReferenceScanner::ContinueEndTag(uint8_t c, int64_t at) {
  const char* text = TextOf(rawName_);
  StartName(true);
  for (const char* t = text; *t; ++t) AddNameByte(static_cast<uint8_t>(*t));
  if (c == '>')
    EmitTag(at + 1);
  else
    state_ = c == '/' ? kSelfClosing : kBeforeAttrName;
}

inline bool CReferenceScanner::Feed(const uint8_t* data, size_t length) {
  const uint8_t* p = data;
  const uint8_t* const end = data + length;
  auto at = [&] { return offset_ + static_cast<int64_t>(p - data); };
  // The next byte that is `c`, or the end.
  auto skipTo = [&](uint8_t c) {
    const void* found = std::memchr(p, c, static_cast<size_t>(end - p));
    p = found ? static_cast<const uint8_t*>(found) : end;
    return found != nullptr;
  };
  while (p < end) {
    if (top_ && bodyOpenEnd_ != kNone) break;
    uint8_t c = *p;
    switch (state_) {
      case kData:
        if (!skipTo('<')) break;
        tagStart_ = at();
        ++p;
        state_ = kTagOpen;
        break;
      case kTagOpen:
        if (IsAlpha(c)) {
          StartName(false);
          state_ = kTagName;
        } else if (c == '!') {
          ++p;
          state_ = kMarkupDecl;
        } else if (c == '/') {
          ++p;
          state_ = kEndTagOpen;
        } else {
          // "<?" is a bogus comment; anything else leaves '<' as text.
          state_ = c == '?' ? kBogusComment : kData;
        }
        break;
      case kEndTagOpen:
        if (IsAlpha(c)) {
          StartName(true);
          state_ = kTagName;
        } else if (c == '>') {
          ++p;  // "</>" is nothing
          state_ = kData;
        } else {
          state_ = kBogusComment;
        }
        break;
      case kTagName:
        for (; p < end; ++p) {
          c = *p;
          if (IsSpace(c) || c == '/' || c == '>') break;
          AddNameByte(c);
        }
        if (p == end) break;
        ++p;
        if (c == '>') EmitTag(at());
        else state_ = c == '/' ? kSelfClosing : kBeforeAttrName;
        break;
      case kBeforeAttrName:
        ++p;
        if (IsSpace(c)) break;
        if (c == '/') state_ = kSelfClosing;
        else if (c == '>') EmitTag(at());
        else state_ = kAttrName;  // '=' or any other byte starts a name
        break;
      case kAttrName:
        for (; p < end; ++p) {
          c = *p;
          if (IsSpace(c) || c == '/' || c == '>' || c == '=') break;
        }
        if (p == end) break;
        ++p;
        if (c == '>') EmitTag(at());
        else if (c == '=') state_ = kBeforeAttrValue;
        else state_ = c == '/' ? kSelfClosing : kAfterAttrName;
        break;
      case kAfterAttrName:
        if (IsSpace(c)) {
          ++p;
        } else if (c == '/' || c == '=' || c == '>') {
          ++p;
          if (c == '>') EmitTag(at());
          else state_ = c == '/' ? kSelfClosing : kBeforeAttrValue;
        } else {
          state_ = kAttrName;
        }
        break;
      case kBeforeAttrValue:
        if (IsSpace(c)) {
          ++p;
        } else if (c == '"' || c == '\'') {
          ++p;
          quote_ = c;
          state_ = kAttrValueQuoted;
        } else if (c == '>') {
          ++p;
          EmitTag(at());
        } else {
          state_ = kAttrValueUnquoted;
        }
        break;
      case kAttrValueQuoted:
        if (!skipTo(quote_)) break;
        ++p;
        state_ = kAfterAttrValueQuoted;
        break;
      case kAttrValueUnquoted:
        for (; p < end; ++p) {
          c = *p;
          if (IsSpace(c) || c == '>') break;
        }
        if (p == end) break;
        ++p;
        if (c == '>') EmitTag(at());
        else state_ = kBeforeAttrName;
        break;
      case kAfterAttrValueQuoted:
      case kSelfClosing:
        if (c == '>') {
          ++p;
          EmitTag(at());
        } else if (state_ == kAfterAttrValueQuoted && (IsSpace(c) || c == '/')) {
          ++p;
          state_ = c == '/' ? kSelfClosing : kBeforeAttrName;
        } else {
          state_ = kBeforeAttrName;
        }
        break;
      case kMarkupDecl:
        if (c == '-') {
          ++p;
          state_ = kMarkupDeclDash;
        } else {
          state_ = kBogusComment;
        }
        break;
      case kMarkupDeclDash:
        if (c == '-') {
          ++p;
          state_ = kCommentStart;
        } else {
          state_ = kBogusComment;
        }
        break;
      case kBogusComment:
        if (!skipTo('>')) break;
        ++p;
        state_ = kData;
        break;
      // "<!-->" and "<!--->" are whole comments; "-->" and "--!>" end one.
      case kCommentStart:
      case kCommentStartDash:
        if (c == '-' || c == '>') {
          ++p;
          state_ = c == '>' ? kData : state_ == kCommentStart ? kCommentStartDash : kCommentEnd;
        } else {
          state_ = kComment;
        }
        break;
      case kComment:
        if (!skipTo('-')) break;
        ++p;
        state_ = kCommentEndDash;
        break;
      case kCommentEndDash:
        if (c == '-') {
          ++p;
          state_ = kCommentEnd;
        } else {
          state_ = kComment;
        }
        break;
      case kCommentEnd:
        if (c == '>' || c == '!' || c == '-') {
          ++p;
          if (c == '>') state_ = kData;
          else if (c == '!') state_ = kCommentEndBang;
        } else {
          state_ = kComment;
        }
        break;
      case kCommentEndBang:
        if (c == '-' || c == '>') {
          ++p;
          state_ = c == '>' ? kData : kCommentEndDash;
        } else {
          state_ = kComment;
        }
        break;
      case kRawText:
      case kScript:
        if (!skipTo('<')) break;
        tagStart_ = at();
        ++p;
        state_ = state_ == kRawText ? kRawLessThan : kScriptLessThan;
        break;
      case kRawLessThan:
      case kScriptLessThan:
        if (c == '/') {
          ++p;
          matched_ = 0;
          state_ = state_ == kRawLessThan ? kRawEndTagOpen : kScriptEndTagOpen;
        } else if (c == '!' && state_ == kScriptLessThan) {
          ++p;
          state_ = kScriptEscapeStart;
        } else {
          state_ = state_ == kRawLessThan ? kRawText : kScript;
        }
        break;
      case kRawEndTagOpen:
      case kScriptEndTagOpen:
      case kScriptEscapedEndTagOpen: {
        State back = state_ == kRawEndTagOpen ? kRawText
                     : state_ == kScriptEndTagOpen ? kScript
                                                   : kScriptEscaped;
        if (IsAlpha(c))
          state_ = back == kRawText ? kRawEndTagName
                   : back == kScript ? kScriptEndTagName
                                     : kScriptEscapedEndTagName;
        else
          state_ = back;
        break;
      }
      case kRawEndTagName:
      case kScriptEndTagName:
      case kScriptEscapedEndTagName: {
        State back = state_ == kRawEndTagName ? kRawText
                     : state_ == kScriptEndTagName ? kScript
                                                   : kScriptEscaped;
        if (MatchEndName(c)) {
          ++p;
        } else if ((IsSpace(c) || c == '/' || c == '>') &&
                   matched_ == std::strlen(TextOf(rawName_))) {
          ++p;
          ContinueEndTag(c, at() - 1);
        } else {
          state_ = back;  // text after all
        }
        break;
      }
      case kScriptEscapeStart:
      case kScriptEscapeStartDash:
        if (c == '-') {
          ++p;
          state_ = state_ == kScriptEscapeStart ? kScriptEscapeStartDash : kScriptEscapedDashDash;
        } else {
          state_ = kScript;
        }
        break;
      case kScriptEscaped:
        for (; p < end && *p != '-' && *p != '<'; ++p) {
        }
        if (p == end) break;
        c = *p;
        if (c == '<') tagStart_ = at();
        ++p;
        state_ = c == '-' ? kScriptEscapedDash : kScriptEscapedLessThan;
        break;
      case kScriptEscapedDash:
      case kScriptEscapedDashDash:
        if (c == '-') {
          ++p;
          state_ = kScriptEscapedDashDash;
        } else if (c == '<') {
          tagStart_ = at();
          ++p;
          state_ = kScriptEscapedLessThan;
        } else if (c == '>' && state_ == kScriptEscapedDashDash) {
          ++p;
          state_ = kScript;
        } else {
          state_ = kScriptEscaped;
        }
        break;
      case kScriptEscapedLessThan:
        if (c == '/') {
          ++p;
          matched_ = 0;
          state_ = kScriptEscapedEndTagOpen;
        } else if (IsAlpha(c)) {
          matched_ = 0;
          mismatch_ = false;
          state_ = kScriptDoubleEscapeStart;
        } else {
          state_ = kScriptEscaped;
        }
        break;
      case kScriptDoubleEscapeStart:
      case kScriptDoubleEscapeEnd: {
        bool start = state_ == kScriptDoubleEscapeStart;
        if (IsSpace(c) || c == '/' || c == '>') {
          ++p;
          bool script = !mismatch_ && matched_ == 6;
          state_ = start ? (script ? kScriptDoubleEscaped : kScriptEscaped)
                         : (script ? kScriptEscaped : kScriptDoubleEscaped);
        } else if (IsAlpha(c)) {
          ++p;
          if (matched_ < 6 && Lower(c) == "script"[matched_]) ++matched_;
          else mismatch_ = true;
        } else {
          state_ = start ? kScriptEscaped : kScriptDoubleEscaped;
        }
        break;
      }
      case kScriptDoubleEscaped:
        for (; p < end && *p != '-' && *p != '<'; ++p) {
        }
        if (p == end) break;
        c = *p;
        ++p;
        state_ = c == '-' ? kScriptDoubleEscapedDash : kScriptDoubleEscapedLessThan;
        break;
      case kScriptDoubleEscapedDash:
      case kScriptDoubleEscapedDashDash:
        if (c == '-') {
          ++p;
          state_ = kScriptDoubleEscapedDashDash;
        } else if (c == '<') {
          ++p;
          state_ = kScriptDoubleEscapedLessThan;
        } else if (c == '>' && state_ == kScriptDoubleEscapedDashDash) {
          ++p;
          state_ = kScript;
        } else {
          state_ = kScriptDoubleEscaped;
        }
        break;
      case kScriptDoubleEscapedLessThan:
        if (c == '/') {
          ++p;
          matched_ = 0;
          mismatch_ = false;
          state_ = kScriptDoubleEscapeEnd;
        } else {
          state_ = kScriptDoubleEscaped;
        }
        break;
      case kPlaintext:
        p = end;
        break;
    }
  }
  offset_ += static_cast<int64_t>(p - data);
  return top_ && bodyOpenEnd_ != kNone;
}

// Where the block goes in `body` when its bytes come in pieces of the
// given sizes (the last one repeated; 0 stands for 1): after the first
// real body tag, else html tag, else at 0 (top); at the last real closing
// body tag, else html tag, else at the end (bottom).
inline int64_t ReferenceNoticePosition(const std::string& body, bool top,
                                       const std::vector<size_t>& pieces) {
  CReferenceScanner scanner(top);
  const auto* data = reinterpret_cast<const uint8_t*>(body.data());
  size_t at = 0;
  for (size_t i = 0; at < body.size(); ++i) {
    size_t piece = pieces.empty() ? body.size() : pieces[i < pieces.size() ? i : pieces.size() - 1];
    if (piece == 0) piece = 1;
    if (piece > body.size() - at) piece = body.size() - at;
    bool done = scanner.Feed(data + at, piece);
    at += piece;
    if (done) break;
  }
  if (top) {
    if (scanner.BodyOpenEnd() != CReferenceScanner::kNone) return scanner.BodyOpenEnd();
    if (scanner.HtmlOpenEnd() != CReferenceScanner::kNone) return scanner.HtmlOpenEnd();
    return 0;
  }
  if (scanner.BodyCloseStart() != CReferenceScanner::kNone) return scanner.BodyCloseStart();
  if (scanner.HtmlCloseStart() != CReferenceScanner::kNone) return scanner.HtmlCloseStart();
  return static_cast<int64_t>(body.size());
}

// A body that lends no memory and hands its bytes out in pieces of the
// given sizes, the last one repeated (0 stands for 1): the product's
// scanner then sees exactly those pieces.
class CPiecewiseStream final : public tarvixlib::CMyStream {
public:
  CPiecewiseStream(const std::string& bytes, std::vector<size_t> pieces)
      : pieces_(std::move(pieces)) {
    inner_.Write(bytes.data(), bytes.size());
    inner_.Seek(0, nullptr, 0);
  }
  size_t Read(void* buffer, size_t length) override {
    size_t piece = pieces_.empty() ? length : pieces_[next_ < pieces_.size() ? next_ : pieces_.size() - 1];
    ++next_;
    if (piece == 0) piece = 1;
    return inner_.Read(buffer, length < piece ? length : piece);
  }
  size_t Write(const void* data, size_t length) override { return inner_.Write(data, length); }
  bool Truncate() override { return inner_.Truncate(); }
  bool Seek(int64_t offset, int64_t* position, int origin) override {
    // Each reading from the start hands the pieces out afresh.
    if (origin == 0 && offset == 0) next_ = 0;
    return inner_.Seek(offset, position, origin);
  }
  bool IsOpen() const override { return true; }

private:
  std::vector<size_t> pieces_;
  size_t next_ = 0;
  tarvixlib::CMyStreamBuf inner_;
};

}  // namespace noticereference
