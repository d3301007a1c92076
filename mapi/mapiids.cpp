// The one definition of each MAPI id the add-in and its stand-ins use.
#include <windows.h>
#include <initguid.h>
#define USES_IID_IMAPIProp
#define USES_IID_IMAPITable
#define USES_IID_IMAPISession
#define USES_IID_IMsgStore
#define USES_IID_IMessage
#define USES_IID_IAttachment
#define USES_IID_IMAPIContainer
#define USES_IID_IMAPIFolder
#define USES_PS_PUBLIC_STRINGS
#include <mapiguid.h>
