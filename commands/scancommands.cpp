/*
 * Builds the two scan commands by registering their parameters with the pipe command, and reads
 * their verdicts from the response side.
 */
#include "commands/scancommands.h"

#include "foundation/textconv.h"

namespace tarvixlib {
namespace commands {
namespace tarvixservice {

CScanEmailCommand::CScanEmailCommand(CMyStream* payload)
    : CTarvixPipeCommand("SCAN_EMAIL", 0), content(payload) {
  AddRequestParam(file);
  AddRequestParam(from);
  AddRequestParam(subject);
  // Binary parameters are matched by position against DATA blocks, so the order of these calls
  // fixes which DATA block the content takes.
  AddBinaryRequestParam(content);
  AddResponseParam(attSaved);
  AddResponseParam(scanRet);
  AddResponseParam(errorString);
  AddResponseParam(sigName);
  AddResponseParam(sigId);
  AddReturnMessage(800, 1326);
  MarkAsScanRequest();
}

// Empty or unknown SCANRET texts count as neither virus nor ignored.
bool CScanEmailCommand::IsVirus() const { return TextEqualsNoCase(scanRet.Get().GetString(), kScanRetVirus); }
bool CScanEmailCommand::IsIgnored() const { return TextEqualsNoCase(scanRet.Get().GetString(), kScanRetIgnored); }

CScanSpamCommand::CScanSpamCommand(CMyStream* mime)
    : CTarvixPipeCommand("SCAN_SPAM", 0), document(mime) {
  AddRequestParam(msgId);
  AddRequestParam(subject);
  AddRequestParam(from);
  AddRequestParam(to);
  AddBinaryRequestParam(document);
  AddResponseParam(spamPoints);
  AddResponseParam(spamLevel);
  MarkAsScanRequest();
}

int CScanSpamCommand::Verdict() const {
  if (GetReturnCode() != kReturnSuccess) return 0;
  uint32_t level = spamLevel.Get();
  // Levels above 2 clamp to 2, so a SPAMLEVEL of 5 gives 2 and a SPAMLEVEL of 1 gives 1.
  return level >= 2 ? 2 : static_cast<int>(level);
}

}  // namespace tarvixservice
}  // namespace commands
}  // namespace tarvixlib
