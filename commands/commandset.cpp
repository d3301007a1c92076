/*
 * Serves one named request on a stream pair. A known command processes its own parameter block; an
 * unknown one has its block drained and may get an unknown-command reply. CCommandSet keeps its
 * commands in a table looked up without regard to case, starting with the close-connection
 * command. It hands its own line buffer to ServeRequest on each dispatch.
 */
#include "commands/commandset.h"

#include <cstring>
#include <new>

namespace tarvixlib {
namespace commands {

ServeResult ServeRequest(const char* name, CTarvixPipeCommand* command, CMyStream& reader,
                         CMyStream& writer, CCommandContext* context, bool answerUnknown,
                         CMyLineBuffer& line) {
  // A null or empty name counts as served, and nothing is read.
  if (!name || !*name) return ServeResult::kServed;
  if (command) {
    int32_t code = command->Process(reader, writer, context);
    // A broken wire outranks the command's own return code.
    if (command->WireFailed()) return ServeResult::kTransportFailed;
    return code == kReturnFailed ? ServeResult::kCommandFailed : ServeResult::kServed;
  }
  // The unread block is drained even when no reply follows, so the reader is left past it.
  bool complete = DrainBlock(reader, line);
  bool written = true;
  // kAutoUpdatePostMessage is never answered as unknown.
  if (answerUnknown && std::strcmp(name, kAutoUpdatePostMessage) != 0) {
    // "%d %s\n" of the code and its text, formatted in place.
    char number[16];
    const char* code = CParamTraits<int32_t>::Format(kReturnUnknownCommand, number, sizeof number);
    char reply[64];
    size_t n = std::strlen(code);
    size_t textLength = std::strlen(kUnknownCommandText);
    std::memcpy(reply, code, n);
    reply[n++] = ' ';
    std::memcpy(reply + n, kUnknownCommandText, textLength);
    n += textLength;
    reply[n++] = '\n';
    written = WriteText(writer, reply, n) && WriteTerminator(writer);
  }
  return complete && written ? ServeResult::kServed : ServeResult::kTransportFailed;
}

int32_t CCloseConnectionCommand::Execute(CCommandContext* context) {
  if (context) context->SetVariable("${STOP}", "yes");
  return kReturnSuccess;
}

CCommandSet::CCommandSet() : commands_(64, /*exactCase=*/false, /*owned=*/true) {
  // A failed nothrow allocation yields null, which Add refuses.
  Add(new (std::nothrow) CCloseConnectionCommand());
}

CCommandSet::~CCommandSet() = default;

bool CCommandSet::Add(CTarvixPipeCommand* command) {
  if (!command) return false;
  // On a failed Set the command is deleted, so Add takes the pointer over in every case.
  if (!commands_.Set(command->GetName(), command)) {
    delete command;
    return false;
  }
  return true;
}

CTarvixPipeCommand* CCommandSet::Find(const char* name) const {
  CTarvixPipeCommand* command = nullptr;
  return name && commands_.Get(name, &command) ? command : nullptr;
}

ServeResult CCommandSet::Dispatch(const char* name, CMyStream& reader, CMyStream& writer,
                                  CCommandContext* context, bool answerUnknown) {
  return ServeRequest(name, Find(name), reader, writer, context, answerUnknown, line_);
}

void CCommandSet::Describe(CMyStringA& text, bool brief, bool append) const {
  if (!append) text.Empty();
  for (CMyHashEntry* e = commands_.First(); e; e = commands_.Next(e)) {
    // Each entry is appended, never cleared, and a blank line follows it.
    commands_.ValueOf(e)->Describe(text, brief, true);
    text.Append("\n\n");
  }
}

}  // namespace commands
}  // namespace tarvixlib
