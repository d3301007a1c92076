/*
 * Builds one table, on first use, that is indexed by text id and holds each id's symbolic name and
 * built-in text; the three text-id lookups all answer from it. Every id first gets its generic
 * "TEXT_nnn" name, and that name is also its text. The entries of kNamedTexts then overwrite the
 * name and text of their own ids. TextIdOfName parses generic names by their digits and finds the
 * others by a linear scan that compares lengths before characters.
 */
#include "mapilib/textids.h"

#include <cstdio>
#include <cstring>

namespace mapilib {
namespace {

// One named id: its number, its name without the "TEXT_" prefix (the macro's argument), and its
// built-in English text.
struct NamedText {
  int id;
  const char* name;
  const WChar* english;
};

#define TEXT_ENTRY(name, english) {TEXT_##name, #name, TARVIX_WTEXT("" english)}

// The ids the add-in shows, in id order.
constexpr NamedText kNamedTexts[] = {
    TEXT_ENTRY(NativeLanguageName, "English"),
    TEXT_ENTRY(MainViruslistInfoDateiname, "File Name:"),
    TEXT_ENTRY(MainViruslistInfoVirusname, "Detection Name:"),
    TEXT_ENTRY(WINTEXT_FROM, "From"),
    TEXT_ENTRY(WINTEXT_INFECTED, "Potential Threat Found!"),
    TEXT_ENTRY(WINTEXT_INFECTED_REMOVED, "The attachment has been deleted."),
    TEXT_ENTRY(WINTEXT_INFECTED_REMOVED_QU, "The attachment has been quarantined."),
    TEXT_ENTRY(WINTEXT_MSGBOX_T_VIRUS_FOUND_READ,
               "A potential threat was found in an attachment.\nThe attachment has been deleted:"),
    TEXT_ENTRY(WINTEXT_MSGBOX_T_VIRUS_FOUND_READ_QU,
               "A potential threat was found in an attachment!\nThe attachment has been "
               "quarantined:"),
    TEXT_ENTRY(WINTEXT_MSGBOX_T_VIRUS_FOUND_SEND,
               "This attachment is potentially infected and has been blocked.\nRemove it to send "
               "the e-mail."),
    TEXT_ENTRY(WINTEXT_MSGBOX_VIRUS_FOUND, "%s - Potential Threat Found!"),
    TEXT_ENTRY(WINTEXT_SCANWINDOW_TITEL, "%s - Scanning Mail ..."),
    TEXT_ENTRY(WINTEXT_SCAN_COMPLETE, "Scan complete"),
    TEXT_ENTRY(WINTEXT_SCAN_FILE, "File: %s"),
    TEXT_ENTRY(WINTEXT_SCAN_RESULT_CLEAN, "\u2713 Scanned by %s"),
    TEXT_ENTRY(WINTEXT_SCAN_RESULT_INFECTED, "Attention! Potential threat found by %s!"),
    TEXT_ENTRY(WINTEXT_SCAN_SUBMAIL, "Embeddded message scan: \"%s\""),
    TEXT_ENTRY(WINTEXT_SUBJECT, "Subject"),
    TEXT_ENTRY(WINTEXT_INFECTED_NOT_REMOVED,
               "The attachment could not be removed. Do not open it."),
    TEXT_ENTRY(WINTEXT_MSGBOX_T_VIRUS_NOT_REMOVED,
               "A potential threat was found in an attachment, but it could not be removed.\nDo "
               "not open the attachment:"),
    TEXT_ENTRY(WINTEXT_MSGBOX_T_FURTHER_THREATS,
               "More potential threats were found in this e-mail:"),
    TEXT_ENTRY(WINTEXT_MSGBOX_T_MORE_THREATS, "Attachments not named here:"),
};
#undef TEXT_ENTRY

constexpr char kGenericPrefix[] = "TEXT_";
constexpr size_t kGenericNameLength = 8;  // "TEXT_" + three digits

// Names and texts of every id, made once: index = id, index 0 unused.
struct Table {
  // 40 bytes fit the longest name in kNamedTexts with its terminator; snprintf would cut anything
  // longer.
  char names[kTextIdCount + 1][40];
  WChar generic[kTextIdCount + 1][kGenericNameLength + 1];
  const WChar* texts[kTextIdCount + 1];
  // The strlen of each kNamedTexts name, in the same order, so a lookup can reject a name by its
  // length before comparing characters.
  size_t namedLengths[sizeof kNamedTexts / sizeof kNamedTexts[0]];

  Table() {
    for (int id = 1; id <= kTextIdCount; ++id) {
      // Three digits cover every id up to 656: id 2 gives "TEXT_002", and id 656 gives "TEXT_656".
      std::snprintf(names[id], sizeof names[id], "%s%03d", kGenericPrefix, id);
      // Copies all nine bytes, terminator included, widening each one through unsigned char.
      for (size_t i = 0; i <= kGenericNameLength; ++i)
        generic[id][i] = static_cast<WChar>(static_cast<unsigned char>(names[id][i]));
      texts[id] = generic[id];
    }
    size_t i = 0;
    // Runs after the generic pass, so a named id ends up with its own name and English text, e.g.
    // id 549 gets "WINTEXT_FROM".
    for (const NamedText& named : kNamedTexts) {
      std::snprintf(names[named.id], sizeof names[named.id], "%s", named.name);
      texts[named.id] = named.english;
      namedLengths[i++] = std::strlen(named.name);
    }
  }
};

const Table& TheTable() {
  // A function-local static is built once, on the first call, and the returned texts and names
  // stay valid for the rest of the process.
  static const Table table;
  return table;
}

// True only when ascii has exactly length characters and each equals the UTF-16 unit in the same
// place: "WINTEXT_FROM" against the 10 units "WINTEXT_FR" matches in the loop, but ascii[10] is
// not the terminator.
bool NameEquals(const char* ascii, const WChar* name, size_t length) {
  size_t i = 0;
  for (; i < length; ++i)
    if (ascii[i] == '\0' || static_cast<WChar>(static_cast<unsigned char>(ascii[i])) != name[i])
      return false;
  return ascii[i] == '\0';
}

}  // namespace

int TextIdOfName(const WChar* name, size_t length) {
  if (!name || length == 0) return 0;
  // "TEXT_nnn" names (most lines of a file) map by their digits; a named
  // id's generic name is not a name of it.
  if (length == kGenericNameLength && name[0] == 'T' && name[1] == 'E' && name[2] == 'X' &&
      name[3] == 'T' && name[4] == '_') {
    // A unit below '0' wraps to a large unsigned value, so the single test against 9 rejects
    // anything that is not a digit.
    unsigned d0 = name[5] - u'0', d1 = name[6] - u'0', d2 = name[7] - u'0';
    if (d0 > 9 || d1 > 9 || d2 > 9) return 0;
    int id = static_cast<int>(d0 * 100 + d1 * 10 + d2);
    // "TEXT_000" and numbers above 656, such as "TEXT_999", name no id.
    if (id < 1 || id > kTextIdCount) return 0;
    const Table& table = TheTable();
    // A named id's text points at its English string rather than at generic[id], and that pointer
    // comparison tells the two kinds apart.
    return table.texts[id] == table.generic[id] ? id : 0;
  }
  const Table& table = TheTable();
  size_t i = 0;
  for (const NamedText& named : kNamedTexts) {
    if (table.namedLengths[i++] == length && NameEquals(named.name, name, length)) return named.id;
  }
  return 0;
}

const char* TextIdName(int id) {
  if (id < 1 || id > kTextIdCount) return nullptr;
  return TheTable().names[id];
}

const WChar* BuiltInText(int id) {
  if (id < 1 || id > kTextIdCount) return TARVIX_WTEXT("DefaultText");
  return TheTable().texts[id];
}

}  // namespace mapilib
