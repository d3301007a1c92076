#include "foundation/localpath.h"

namespace tarvixlib {

namespace {

bool IsSeparator(WChar c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(WChar c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Upper case for the comparison: ASCII letters and the Latin-1 ones with
// an upper-case form in the same block, as file names mostly have.
WChar Fold(WChar c) {
  if (c >= 'a' && c <= 'z') return static_cast<WChar>(c - 'a' + 'A');
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WChar>(c - 0x20);
  return c;
}

}  // namespace

bool NormalizeLocalPath(const WChar* path, CMyStringW& out) {
  out.Empty();
  if (!path) return false;
  size_t length = 0;
  while (path[length]) {
    if (++length > kMaxLocalPath) return false;
  }
  if (length < 3 || !IsDriveLetter(path[0]) || path[1] != ':' || !IsSeparator(path[2]))
    return false;

  WChar result[kMaxLocalPath + 1];
  size_t n = 0;
  result[n++] = path[0];
  result[n++] = ':';
  result[n++] = '\\';
  const size_t root = n;  // "X:\"
  for (size_t i = 3; i < length;) {
    while (i < length && IsSeparator(path[i])) ++i;  // repeated separators
    size_t start = i;
    while (i < length && !IsSeparator(path[i])) {
      WChar c = path[i];
      if (c < 0x20 || c == ':') return false;
      ++i;
    }
    size_t size = i - start;
    if (size == 0) break;
    if (size == 1 && path[start] == '.') continue;
    if (size == 2 && path[start] == '.' && path[start + 1] == '.') {
      if (n == root) return false;  // above the drive
      while (n > root && result[n - 1] != '\\') --n;
      if (n > root) --n;  // the separator before the dropped component
      continue;
    }
    if (n > root) result[n++] = '\\';
    for (size_t k = start; k < i; ++k) result[n++] = path[k];
  }
  result[n] = 0;
  out.Assign(result);
  return !out.IsEmpty();
}

bool IsLocalPathInside(const WChar* path, const WChar* folder) {
  CMyStringW p, f;
  if (!NormalizeLocalPath(path, p) || !NormalizeLocalPath(folder, f)) return false;
  size_t pl = p.GetLength(), fl = f.GetLength();
  if (pl < fl) return false;
  const WChar* pt = p.GetString();
  const WChar* ft = f.GetString();
  for (size_t i = 0; i < fl; ++i)
    if (Fold(pt[i]) != Fold(ft[i])) return false;
  // "C:\A" holds "C:\A" and "C:\A\b", not "C:\AB"; the drive's root holds
  // every path on it.
  return pl == fl || ft[fl - 1] == '\\' || pt[fl] == '\\';
}

}  // namespace tarvixlib
