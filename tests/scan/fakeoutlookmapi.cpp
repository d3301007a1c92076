// Outlook's own MAPI library as the loader finds it already loaded in the
// process (by its name, msmapi32.dll): RTFSync alone, which counts its
// calls and answers as a test tells it. Wine's RTFSync would end the
// process. The loader takes every other function from the system library.
#include <windows.h>

namespace {
long g_calls = 0;
void* g_message = nullptr;
ULONG g_flags = 0;
HRESULT g_result = S_OK;
}  // namespace

extern "C" HRESULT __stdcall RTFSync(void* message, ULONG flags, BOOL* updated) {
  ++g_calls;
  g_message = message;
  g_flags = flags;
  if (updated) *updated = SUCCEEDED(g_result);
  return g_result;
}

// The calls so far, the last call's message and flags; the next answer.
extern "C" void __stdcall FakeRtfSyncCalls(long* calls, void** message, ULONG* flags) {
  *calls = g_calls;
  *message = g_message;
  *flags = g_flags;
}
extern "C" void __stdcall FakeRtfSyncAnswer(HRESULT result) { g_result = result; }
