// A process that holds attachment content in a temporary file until it is
// killed: the content goes past the memory threshold of a mixed stream in
// the directory given as the only argument, the file's name is printed as
// "FILE <name>" on a line of its own, and the process then waits for ever.
// Standard input is not read, so only a kill ends it.
#include <windows.h>

#include <cstdio>

#include "foundation/mystream.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  tarvixlib::CMyStreamMixed stream(argv[1], 16);
  static const char kContent[] = "attachment content beyond the threshold";
  const size_t length = sizeof kContent - 1;
  if (stream.Write(kContent, length) != length || stream.IsInMemory()) return 3;
  tarvixlib::CMyStringA name;
  if (!name.AssignAnsiFromWide(stream.FileName())) return 4;
  std::printf("FILE %s\n", name.GetString());
  std::fflush(stdout);
  for (;;) Sleep(INFINITE);
}
