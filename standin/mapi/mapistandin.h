// What a host calls in the stand-in MAPI library (mapi-standin.dll) besides
// MAPI itself: it loads the library by path (the same module the add-in's
// MAPI loader finds through the mail client registration, so both share
// one allocator and one store) and resolves these by name.
#pragma once

#include <windows.h>
#include <mapidefs.h>
#include <mapix.h>

extern "C" {

// Loads a message from a message text file (none: an empty message). entryId becomes its PR_ENTRYID
// (the UTF-8 bytes). On failure error holds a one-line reason.
typedef HRESULT(STDAPICALLTYPE* StandinLoadMessageFn)(const wchar_t* path, const wchar_t* entryId,
                                                      IMessage** message, char* error,
                                                      DWORD errorSize);
// The next `saveFailures` SaveChanges of the message fail; its store's
// support mask.
typedef HRESULT(STDAPICALLTYPE* StandinSetMessageOptionsFn)(IMessage* message, int saveFailures,
                                                            ULONG supportMask);
// A new message object opened on what the store holds of the message: its
// last saved state, without the changes made through other objects and
// never saved.
typedef HRESULT(STDAPICALLTYPE* StandinReopenMessageFn)(IMessage* message, IMessage** fresh);
// Moves the message into the folder of that name below the top of the
// folders of the store it is in (made when missing); a new message is in
// the Inbox of the personal folders.
typedef HRESULT(STDAPICALLTYPE* StandinPutInFolderFn)(IMessage* message, const wchar_t* folder);
// Moves the message into another store ("personal", the default store, or
// "second", an Outlook.com account): into the folder of that name below the
// top of its folders (made when missing), or with none into its Inbox.
typedef HRESULT(STDAPICALLTYPE* StandinPutInStoreFn)(IMessage* message, const char* store,
                                                     const wchar_t* folder);
// The entry id of the store the message is in (its PR_STORE_ENTRYID, text),
// as StandinMessageFolder gives the folder: the length it needs, 0 for no
// message of the store.
typedef DWORD(STDAPICALLTYPE* StandinMessageStoreFn)(IMessage* message, char* id, DWORD size);
// MAPILogonEx fails (MAPI_E_LOGON_FAILED) from now on, or works again.
typedef void(STDAPICALLTYPE* StandinSetLogonFailsFn)(BOOL fails);
// Sets (on) or clears a fault of the whole store, for every session:
// "logon", "stores-table", "no-default-store", "open-store", "subtree-id",
// "open-subtree", "hierarchy-table", "create-folder", "receive-folder",
// "move", "no-cache", "no-native-body", or "open-folder" with a folder
// name (cleared: every name); "all" cleared clears them all (see
// StoreFaults in mapistore.h). E_INVALIDARG for an unknown name.
typedef HRESULT(STDAPICALLTYPE* StandinSetStoreFaultFn)(const char* name, const wchar_t* folder,
                                                        BOOL on);
// The message's store hands out one stream object for PR_BODY_HTML_A and
// PR_BODY_A while it has an HTML body (shared), or keeps the bodies apart.
typedef HRESULT(STDAPICALLTYPE* StandinSetBodyStreamsFn)(IMessage* message, BOOL shared);
// Makes a folder of that name below the top of the personal folders, the
// store's junk folder from then on; S_FALSE when there is one.
typedef HRESULT(STDAPICALLTYPE* StandinMakeFolderFn)(const wchar_t* name);
// The name of the folder the message is in now, followed by " of store
// <name>" when that is not the personal folders. Returns the length it
// needs (0: not a message of the store); writes at most size - 1
// characters.
typedef DWORD(STDAPICALLTYPE* StandinMessageFolderFn)(IMessage* message, wchar_t* name, DWORD size);
// Sessions made by MAPILogonEx, and those logged off.
typedef void(STDAPICALLTYPE* StandinSessionCountsFn)(LONG* logons, LONG* logoffs);
// The session the mail client runs on its own profile, as Outlook's
// namespace hands it out (MAPIOBJECT): no logon of MAPILogonEx, and not
// counted as one. Only the mail client may log it off; every Logoff call
// on it is counted (StandinClientSessionLogoffs, a StandinCountFn).
typedef HRESULT(STDAPICALLTYPE* StandinClientSessionFn)(IMAPISession** session);
// MAPILogonEx with the default profile reaches the mail client's profile
// (TRUE, as at the start) or another one (FALSE), whose only store, its
// default, cannot be opened here: a message of the mail client's stores
// is out of that session's reach.
typedef void(STDAPICALLTYPE* StandinSetDefaultProfileFn)(BOOL clients);
// Writes what the store holds of the message (its last saved state).
typedef HRESULT(STDAPICALLTYPE* StandinWriteMessageFn)(IMessage* message, const wchar_t* path);
// A description of the saved message for a person: class, subject, named
// properties, attachments, the saves. Returns the length it needs (without
// the terminator); writes at most size - 1 characters.
typedef DWORD(STDAPICALLTYPE* StandinDescribeMessageFn)(IMessage* message, char* text, DWORD size);
// The bodies of the saved message, one line each with the exact bytes made
// visible ("html (PT_BINARY) 5 bytes: <b>\r\n", "no text"), then those the
// message object changed and did not save ("unsaved text ..."). Sizes as
// StandinDescribeMessage.
typedef StandinDescribeMessageFn StandinDescribeBodiesFn;
// What the add-in looked at in a message of the store (any object opened on
// it, not only this one): StandinMessageReads gives the GetProps calls made
// on its message objects (HrGetOneProp included; attached messages do not
// count); StandinAttachmentReads the bytes of attachment data read so far
// through streams of the message at any depth (PR_ATTACH_DATA_BIN streams,
// and the streams of an OLE attachment's storage, "\1Ole10Native" with its
// 4-byte size), so a host sees whether an attachment was read whole. -1
// for a message that is not one of the store's.
typedef LONG(STDAPICALLTYPE* StandinMessageReadsFn)(IMessage* message);
typedef StandinMessageReadsFn StandinAttachmentReadsFn;
// MAPIInitialize calls not yet ended by MAPIUninitialize (StandinInitializeDepth);
// objects and MAPIAllocateBuffer blocks of this library still alive, and
// frees of pointers that were no live block.
typedef LONG(STDAPICALLTYPE* StandinCountFn)();

// A header-only message (TRUE): what the store holds loses its bodies and
// attachments, kept aside, as a store holds an item whose headers alone
// were downloaded; FALSE completes the download, the content arriving in
// the store. Objects opened before see none of it: open the message anew.
typedef HRESULT(STDAPICALLTYPE* StandinSetHeaderOnlyFn)(IMessage* message, BOOL headerOnly);

}  // extern "C"
