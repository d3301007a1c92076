// The scan of one message, which the event handlers call: the e-mail
// workflow with the add-in's process-wide objects. Tests of the handlers
// set a hook instead, to see the arguments.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace mapilib {

// True when the message must not go out (an outgoing message with a threat).
bool ScanMessage(const char* junkFolderName, IUnknown* message, HWND parent, bool incoming,
                 const wchar_t* messageClass, bool force);

// Lends the e-mail workflow the MAPI session Outlook runs (the namespace's
// MAPIOBJECT); null takes it back.
void LendClientSession(IUnknown* session);

using ScanMessageHook = bool (*)(const char* junkFolderName, IUnknown* message, HWND parent,
                                 bool incoming, const wchar_t* messageClass, bool force);
// Null restores the e-mail workflow.
void SetScanMessageHookForTests(ScanMessageHook hook);

}  // namespace mapilib
