// Paths from elsewhere: which are local absolute paths, their normalized
// form, and which lie inside a folder.
#include <gtest/gtest.h>

#include "foundation/localpath.h"
#include "wtext.h"

namespace tarvixlib {
namespace {

// Only a drive letter, a colon and a separator start an accepted path. Slashes become backslashes,
// empty and "." parts drop, ".." removes the part before it, and a trailing separator goes except
// at the root. A refused path leaves the output empty.
TEST(LocalPathTest, OnlyDriveAbsolutePathsAreNormalized) {
  struct Case {
    const WChar* path;
    // Refused: ".." above the root, drive-relative forms, UNC and device prefixes, a non-letter
    // drive, a colon after the drive, and control characters.
    const WChar* normalized;  // nullptr: refused
  } const cases[] = {
      {WTEXT("C:\\Program Files\\Zelvok\\"), WTEXT("C:\\Program Files\\Zelvok")},
      {WTEXT("c:/a//b/./c"), WTEXT("c:\\a\\b\\c")},
      {WTEXT("C:\\a\\b\\..\\c"), WTEXT("C:\\a\\c")},
      {WTEXT("C:\\a\\.."), WTEXT("C:\\")},
      {WTEXT("C:\\"), WTEXT("C:\\")},
      {WTEXT("C:\\.."), nullptr},
      {WTEXT("C:\\a\\..\\..\\b"), nullptr},
      {WTEXT(""), nullptr},
      {WTEXT("C:"), nullptr},
      {WTEXT("C:a\\b"), nullptr},
      {WTEXT("a\\b"), nullptr},
      {WTEXT("\\a\\b"), nullptr},
      {WTEXT("\\\\host\\share\\main\\"), nullptr},
      {WTEXT("//host/share/main/"), nullptr},
      {WTEXT("\\\\?\\C:\\a"), nullptr},
      {WTEXT("\\\\?\\UNC\\host\\share"), nullptr},
      {WTEXT("\\\\.\\pipe\\TarvixPipe"), nullptr},
      {WTEXT("1:\\a"), nullptr},
      {WTEXT("C:\\a\\file.txt:stream"), nullptr},
      {WTEXT("C:\\a\x01"), nullptr},
  };
  for (const Case& c : cases) {
    CMyStringW out;
    bool ok = NormalizeLocalPath(c.path, out);
    EXPECT_EQ(ok, c.normalized != nullptr) << Escaped(c.path);
    EXPECT_EQ(WString(out.GetString()), WString(c.normalized ? c.normalized : WTEXT("")))
        << Escaped(c.path);
  }
  CMyStringW none;
  EXPECT_FALSE(NormalizeLocalPath(nullptr, none)) << "no path";
}

// The path is grown one character at a time until it is longer than kMaxLocalPath, and that length
// is refused.
TEST(LocalPathTest, ALongPathIsRefused) {
  WString path = WTEXT("C:\\");
  while (path.size() <= kMaxLocalPath) path += WTEXT("a");
  CMyStringW out;
  EXPECT_FALSE(NormalizeLocalPath(path.c_str(), out));
  // A path of exactly kMaxLocalPath characters is still accepted.
  path.resize(kMaxLocalPath);
  EXPECT_TRUE(NormalizeLocalPath(path.c_str(), out));
}

// Both paths are normalized and compared without regard to case, and the folder counts as inside
// itself. A longer name sharing the folder's prefix ("ZelvokEvil") is outside, as is a ".." that
// climbs out of the folder.
TEST(LocalPathTest, InsideMeansTheFolderOrBelowItByNormalizedForm) {
  const WChar* folder = WTEXT("C:\\Program Files\\Zelvok\\");
  struct Case {
    const WChar* path;
    bool inside;
  } const cases[] = {
      {WTEXT("C:\\Program Files\\Zelvok\\tarvixsvc.exe"), true},
      {WTEXT("c:\\PROGRAM FILES\\zelvok\\bin\\svc.exe"), true},
      {WTEXT("C:\\Program Files\\Zelvok"), true},
      {WTEXT("C:/Program Files/Zelvok/main/"), true},
      {WTEXT("C:\\Program Files\\Zelvok\\..\\Other\\svc.exe"), false},
      {WTEXT("C:\\Program Files\\ZelvokEvil\\svc.exe"), false},
      {WTEXT("C:\\Program Files\\Zelvo"), false},
      {WTEXT("D:\\Program Files\\Zelvok\\svc.exe"), false},
      {WTEXT("\\\\host\\share\\Program Files\\Zelvok\\svc.exe"), false},
      {WTEXT("Program Files\\Zelvok\\svc.exe"), false},
      {WTEXT(""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalPathInside(c.path, folder), c.inside) << Escaped(c.path);
  // Latin-1 letters compare without regard to case as well.
  EXPECT_TRUE(IsLocalPathInside(WTEXT("C:\\Pr\u00DCfung\\a"), WTEXT("C:\\pr\u00FCfung")));
  // A folder that is no local absolute path holds nothing.
  for (const WChar* bad : {WTEXT(""), WTEXT("Zelvok"), WTEXT("\\\\host\\share"), WTEXT("C:")})
    EXPECT_FALSE(IsLocalPathInside(WTEXT("C:\\Zelvok\\svc.exe"), bad)) << Escaped(bad);
  // The drive's root holds every path on that drive.
  EXPECT_TRUE(IsLocalPathInside(WTEXT("C:\\x\\y"), WTEXT("C:\\")));
}

}  // namespace
}  // namespace tarvixlib
