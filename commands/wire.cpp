/*
 * Wire helpers: reading one line into a growing buffer and mapping the stream's result code to a
 * LineResult, writing bytes through the stream's buffer, writing text with each CR and LF turned
 * into a blank so that it cannot start a protocol line, and ending a block with "." and a flush.
 */
#include "commands/wire.h"

#include <cstring>

namespace tarvixlib {
namespace commands {

LineResult ReadWireLine(CMyStream& reader, CMyLineBuffer& line, size_t limit) {
  switch (reader.ReadLineAlloc(line, limit, kLineGrowth)) {
    case 1:
    case 0:
      return LineResult::kLine;
    case -1:
      return LineResult::kEnd;
    case -3:
      return LineResult::kTooLong;
    default:
      return LineResult::kError;
  }
}

bool WriteBytes(CMyStream& writer, const void* data, size_t length) {
  // A zero length succeeds without touching the writer, and a short buffered write is a failure.
  return length == 0 || writer.WriteBuffered(data, length) == length;
}

bool HasLineBreak(const char* text, size_t length) {
  return std::memchr(text, '\n', length) || std::memchr(text, '\r', length);
}

// The runs between line breaks go out whole; the next CR and the next LF
// are each searched for once, past the break just written.
bool WriteLineText(CMyStream& writer, const char* text, size_t length) {
  if (length == 0) return true;
  const char* end = text + length;
  const char* cr = static_cast<const char*>(std::memchr(text, '\r', length));
  const char* lf = static_cast<const char*>(std::memchr(text, '\n', length));
  while (cr || lf) {
    // Takes the earlier break, so "a\r\nb" comes out as "a", a blank, an empty run, a blank, then
    // "b", which is "a  b".
    const char* brk = !lf || (cr && cr < lf) ? cr : lf;
    if (!WriteBytes(writer, text, static_cast<size_t>(brk - text)) || !writer.PutChar(' '))
      return false;
    text = brk + 1;
    size_t rest = static_cast<size_t>(end - text);
    if (brk == cr) cr = static_cast<const char*>(std::memchr(text, '\r', rest));
    else lf = static_cast<const char*>(std::memchr(text, '\n', rest));
  }
  return WriteBytes(writer, text, static_cast<size_t>(end - text));
}

bool FlushWriter(CMyStream& writer) {
  // A negative FlushWriteBuffer result is a failure, and the buffered bytes go out before the
  // stream's own Flush.
  if (writer.FlushWriteBuffer() < 0) return false;
  return writer.Flush();
}

bool WriteTerminator(CMyStream& writer) {
  return WriteBytes(writer, ".\n", 2) && FlushWriter(writer);
}

}  // namespace commands
}  // namespace tarvixlib
