// Local file system paths that came from elsewhere (the service, the
// registry, a process's image name), judged before anything is opened
// through them: only an absolute path on a local drive letter counts, and a
// path is inside a folder only by its normalized form.
#pragma once

#include <cstddef>

#include "foundation/mystring.h"
#include "foundation/platform.h"

namespace tarvixlib {

// The longest path judged; longer ones are refused.
constexpr size_t kMaxLocalPath = 1024;

// "X:\..." with a drive letter: separators become backslashes, repeated
// ones collapse, "." goes and ".." takes away the component before it.
// The result has no separator at its end except right after the drive
// ("C:\"). False, and out empty, for everything else: empty or too long
// paths, relative ones ("a\b", "\a", "C:a"), shares and device paths
// ("\\host\share", "\\?\C:\", "\\.\pipe"), ".." above the drive, a ':'
// after the drive (a stream name), and control characters.
bool NormalizeLocalPath(const WChar* path, CMyStringW& out);

// Whether path is folder itself or lies below it, by their normalized forms,
// letter case ignored. False when either is no local absolute path.
bool IsLocalPathInside(const WChar* path, const WChar* folder);

}  // namespace tarvixlib
