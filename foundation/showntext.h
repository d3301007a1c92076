// Texts from outside shown in our own windows, lines and logs: attachment
// names, subjects and sender names from mail, detection names and reasons
// from the service. Such a text is hostile: a name holding line breaks
// puts lines of the sender's choice into our message box or the notice,
// where they read as ours; a right-to-left override turns
// "invoice<U+202E>fdp.exe" into what looks like "invoiceexe.pdf".
//
// MakeShowable replaces every character that could do so with one visible
// placeholder, kShownPlaceholder, in place (one unit for one unit, so the
// length stays):
//  - control characters: C0 (U+0000..U+001F, line breaks included), DEL
//    (U+007F), C1 (U+0080..U+009F, NEL among them), and the line and
//    paragraph separators U+2028 and U+2029;
//  - bidirectional marks, embeddings, overrides and isolates: U+061C,
//    U+200E, U+200F, U+202A..U+202E, U+2066..U+2069;
//  - surrogates that are not half of a pair (a text cut to a length may
//    end in one; no font shows them and converters treat them each their
//    own way).
// Everything else stays, pairs of surrogates included.
//
// Only the outside piece is made showable, before it is formatted into our
// own text: the line breaks of our own lines stay. What is sent to the
// service or written back into the mail is never changed by it.
//
//   WChar name[] = u"a\r\nb\u202Ec";   ->   u"a\uFFFD\uFFFDb\uFFFDc", 3
#pragma once

#include <cstddef>

#include "foundation/mystring.h"
#include "foundation/platform.h"

namespace tarvixlib {

// U+FFFD REPLACEMENT CHARACTER: Unicode's own sign for "a character that
// could not be shown as it was". Every font the system uses draws it, it
// is neither a control nor a mark itself, and it cannot be read as the
// character it stands for: a reader sees that something was there.
constexpr WChar kShownPlaceholder = 0xFFFD;

// Whether a single UTF-16 unit is one of the controls or bidirectional
// marks above (surrogates are judged by MakeShowable, in context).
bool IsUnshownUnit(WChar unit);

// Replaces, in the first `units` units of `text`, each control, mark and
// lone surrogate by kShownPlaceholder; the number replaced. A null text
// does nothing.
size_t MakeShowable(WChar* text, size_t units);

// The showable copy of a zero-terminated text (null reads as empty). A
// copy that cannot be made for want of memory is the empty text.
CMyStringW ShowableText(const WChar* text);

}  // namespace tarvixlib
