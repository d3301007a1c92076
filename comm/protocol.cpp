/*
 * Builds a host's pipe path, filling in defaults for empty parts, and provides the system's path
 * mapper, created once on first use.
 */
#include "comm/protocol.h"

namespace tarvixlib {
namespace comm {

CMyStringA PipePath(const char* host, const char* pipeName) {
  CMyStringA path;
  path.Format("\\\\%s\\pipe\\%s", host && *host ? host : kLocalHost,
              pipeName && *pipeName ? pipeName : kServicePipeName);
  return path;
}

const CHostPipePaths& SystemPipePaths() {
  static const CHostPipePaths paths;
  return paths;
}

}  // namespace comm
}  // namespace tarvixlib
