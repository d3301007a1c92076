// The stand-in MAPI message store: messages, attachments, attached
// messages, their property streams and attachment tables, in memory.
//
// Changes follow MAPI's transactions: an opened message or attachment works
// on its own copy, and SaveChanges hands that copy to what it was opened
// from (the store for a message, the message for an attachment, the
// attachment for an attached message). So a change reaches the store only
// when every level above it was saved too, as with a real store.
//
// Access is as strict as a real store's: an object opened read-only (or a
// message of a read-only store) refuses every write with MAPI_E_NO_ACCESS,
// an attachment cannot be deleted while it or anything opened from it is
// alive, property streams hand out their bytes a few KiB at a time, and a
// message text can ask for faults (see msgtext.cpp).
//
// Bodies as a store keeps them. PR_BODY_W and PR_BODY_A are two views of
// one plain body (one property id): a body kept in UTF-16 is handed out in
// the ANSI code page as PR_BODY_A, and a commit through either view keeps
// it in UTF-16; a body kept in 8 bits only (as an ANSI store keeps it) has
// no UTF-16 stream (OpenProperty(PR_BODY_W) answers MAPI_E_NOT_FOUND, while
// GetProps still converts). PR_HTML (binary) and PR_BODY_HTML_A are one
// property too, the same bytes either way. A property stream works on its
// own copy: its changes reach the object with Commit, and MAPI_CREATE
// (with MAPI_MODIFY) makes a property that is missing or empties one that
// is there. A store may hand out one stream object for PR_BODY_HTML_A and
// PR_BODY_A (MessageRecord::sharedBodyStream), as stores that keep a single
// body do.
//
// Every buffer handed out (GetProps, GetIDsFromNames, QueryRows rows) comes
// from this library's MAPIAllocateBuffer, so the caller frees it with this
// library's MAPIFreeBuffer or FreeProws; blocks and objects still alive are
// counted, so a host sees what an add-in failed to free or release.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <mapicode.h>
#include <mapitags.h>

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/comobject.h"
#include "foundation/comptr.h"
#include "mapi/mapiids.h"

namespace tarvixstandin {
namespace mapi {

using tarvixlib::CComPtr;

// ---- the allocator behind MAPIAllocateBuffer ----
SCODE AllocateBuffer(ULONG size, void** out);
SCODE AllocateMore(ULONG size, void* base, void** out);
ULONG FreeBuffer(void* buffer);
// Blocks from AllocateBuffer not freed yet; frees of pointers that were no
// such block.
long LiveBuffers();
long BadFrees();

// ---- values ----
// One property. Numbers (PT_LONG, PT_BOOLEAN, PT_I8, PT_SYSTIME) live in
// `number`, PT_STRING8 and PT_BINARY in `bytes`, PT_UNICODE in `text`. The
// one PT_OBJECT property kept is an OLE attachment's PR_ATTACH_DATA_OBJ:
// `bytes` holds the object's native data, handed out as a storage.
struct Prop {
  ULONG tag = 0;
  int64_t number = 0;
  std::string bytes;
  std::wstring text;
  std::vector<std::string> values;  // PT_MV_BINARY, which only the store computes
};
bool IsSupportedType(ULONG type);

// The HTML body, which mingw's mapitags.h does not name: PR_HTML
// (binary) and PR_BODY_HTML_A (8-bit text), one property id.
constexpr ULONG kHtmlTag = PROP_TAG(PT_BINARY, 0x1013);
constexpr ULONG kBodyHtmlATag = PROP_TAG(PT_STRING8, 0x1013);

// One native body, the others derived. PR_NATIVE_BODY_INFO names the body
// the message keeps (1 plain, 2 RTF, 3 HTML); a body written (SetProps, a
// stream's Commit) becomes the native one and the others are dropped, so
// reading them (GetProps, OpenProperty) makes them afresh from it: plain
// text from HTML without its markup (decoded from PR_INTERNET_CPID),
// HTML from plain text (escaped, every character outside ASCII as a
// numeric reference), RTF (PR_RTF_COMPRESSED, written in the uncompressed
// "MELA" form, read in that or the compressed "LZFu" one) from the plain
// text of either. A message loaded with several
// bodies and no PR_NATIVE_BODY_INFO keeps them all, as an older store
// does, until one is written; its native one is the richest (HTML, RTF,
// plain). With PR_NATIVE_BODY_INFO a loaded message keeps that body only.
constexpr ULONG kNativeBodyTag = PROP_TAG(PT_LONG, 0x1016);   // PR_NATIVE_BODY_INFO
constexpr ULONG kAdditionalRenEntryIdsTag = PROP_TAG(PT_MV_BINARY, 0x36D8);  // PR_ADDITIONAL_REN_ENTRYIDS
constexpr ULONG kInternetCpidTag = PROP_TAG(PT_LONG, 0x3FDE); // PR_INTERNET_CPID
constexpr ULONG kNativePlain = 1, kNativeRtf = 2, kNativeHtml = 3;
ULONG NativeBodyOf(const std::vector<Prop>& props);
// After body property `id` was set or deleted in `props`.
void BodyWritten(std::vector<Prop>& props, ULONG id);
void KeepNativeBodyOnly(std::vector<Prop>& props);
// Body `id` (PR_BODY, PR_HTML or PR_RTF_COMPRESSED) made from the native
// one; false when it is stored itself or there is nothing to make it from.
bool DeriveBody(const std::vector<Prop>& props, ULONG id, Prop* out);
bool BodyOrDerived(const std::vector<Prop>& props, ULONG id, Prop* out);
std::wstring PlainFromHtml(const std::string& bytes, UINT codePage);
std::string HtmlFromPlain(const std::wstring& text);
std::string RtfFromPlain(const std::wstring& text);
std::wstring PlainFromRtf(const std::string& rtf);
// PR_RTF_COMPRESSED's bytes for an RTF text, uncompressed ("MELA"); and
// back from either form a store may keep: "MELA", or "LZFu" compressed as
// real stores keep it (MS-OXRTFCP). False for anything else, a wrong size
// or CRC, or a text that does not unpack to the size it names.
std::string CompressedRtf(const std::string& rtf);
bool UncompressedRtf(const std::string& compressed, std::string* rtf);

// PR_ATTACH_DATA_OBJ of an OLE attachment, as the store keeps it.
constexpr ULONG kOleDataTag = PROP_TAG(PT_OBJECT, 0x3701);

// Faults a message text asks for; they travel with the data, so a saved
// message keeps them.
struct MessageFaults {
  bool attachmentTable = false;  // GetAttachmentTable fails
  int queryRows = 0;             // that QueryRows call of each attachment table fails
                                 // (1: the first)
  bool entryId = false;          // PR_ENTRYID cannot be read
  bool parentEntryId = false;    // PR_PARENT_ENTRYID cannot be read
  std::vector<ULONG> openStream;   // OpenProperty(IID_IStream) of these exact tags fails
  std::vector<ULONG> commitStream; // Commit of a stream opened on these exact tags fails
};
struct AttachFaults {
  bool openAttach = false;       // OpenAttach fails
  bool deleteAttach = false;     // DeleteAttach fails
  int64_t readAfter = -1;        // a data stream's Read fails once so many bytes were read
  bool methodColumn = false;     // its table row lacks PR_ATTACH_METHOD
};

struct AttachData;
struct MessageData {
  std::vector<Prop> props;
  std::vector<AttachData> attachments;
  ULONG nextAttachNum = 0;
  MessageFaults faults;
};
struct AttachData {
  ULONG num = 0;
  std::vector<Prop> props;
  std::vector<MessageData> embedded;  // none or one: the attached message
  AttachFaults faults;
};

Prop MakeNumber(ULONG tag, int64_t number);
Prop MakeBinary(ULONG tag, std::string bytes);
Prop MakeText(ULONG tag, std::wstring text);
const Prop* FindProp(const std::vector<Prop>& props, ULONG id);
void SetProp(std::vector<Prop>& props, const Prop& prop);
bool RemoveProp(std::vector<Prop>& props, ULONG id);
// The property converted to the requested type (PT_UNSPECIFIED: as
// stored; PT_STRING8 and PT_UNICODE convert into each other through the
// ANSI code page; the HTML body's PT_BINARY and PT_STRING8 are the same
// bytes). False when the types do not convert.
bool ConvertProp(const Prop& stored, ULONG wantedType, Prop* out);

// Named properties: one map for the whole store, ids from 0x8000 on.
// Zero when the name has no id and `create` is false.
ULONG NamedPropId(const GUID& set, bool isString, const std::wstring& name, ULONG kind,
                  bool create);
bool NamedPropName(ULONG id, std::wstring* name);

// ---- what a host sets for a message of the store ----
struct MessageRecord {
  std::string folderId;           // PR_PARENT_ENTRYID: the folder it is in
  std::wstring entryId;           // PR_ENTRYID: its UTF-8 bytes
  ULONG supportMask = 0x00040D19; // PR_STORE_SUPPORT_MASK (with STORE_RTF_OK and STORE_MODIFY_OK)
  int saveFailures = 0;           // the next so many SaveChanges fail
  MessageData saved;              // what the store holds
  std::vector<ULONG> saveFlags;   // each SaveChanges of the message, in order
  int failedSaves = 0;
  std::vector<ULONG> rtfSyncFlags;  // each RTFSync of the message: its flags, in order
  // The store hands out one stream object for PR_BODY_HTML_A and PR_BODY_A
  // (over the HTML body) while the message has an HTML body; otherwise
  // each body property has streams of its own.
  bool sharedBodyStream = false;
  // What the add-in looked at: GetProps calls on message objects of this
  // record, and bytes of attachment data read through streams of the
  // message at any depth.
  std::atomic<long> propReads{0};
  std::atomic<long> attachmentReads{0};
};
// A store that refuses changes: no STORE_MODIFY_OK, or STORE_READONLY.
bool StoreIsReadOnly(ULONG supportMask);

class CPropStream;

// Common to every object with properties: they live on a working copy.
class CPropHolder {
public:
  virtual ~CPropHolder() = default;
  virtual std::vector<Prop>& WorkingProps() = 0;
  // Extra properties a holder computes (PR_ENTRYID, PR_ATTACH_NUM, ...).
  virtual bool Computed(ULONG id, Prop* out) { return false; }
  // A property the holder does not keep but makes from others when it is
  // read (a message's bodies besides the native one).
  virtual bool Derived(ULONG id, Prop* out) { return false; }
  // A property the holder keeps but does not expose (a store that lacks
  // it): reads find nothing, lists leave it out.
  virtual bool Hidden(ULONG id) { return false; }
  virtual IUnknown* Self() = 0;
  // Whether the object was opened for writing (and may still write).
  virtual bool Writable() const { return true; }
  // A stream over one of its properties is about to be handed out.
  virtual void PrepareStream(ULONG tag, CPropStream& stream) {}
  // A property was set or deleted (SetProps, DeleteProps, a stream's Commit).
  virtual void PropChanged(ULONG id) {}
  // Whether a Commit of a stream opened on exactly this tag fails.
  virtual bool CommitFails(ULONG tag) { return false; }

  HRESULT DoGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values);
  HRESULT DoGetPropList(ULONG flags, LPSPropTagArray* tags);
  HRESULT DoSetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems);
  HRESULT DoDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems);
  HRESULT DoGetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags);
  HRESULT OpenStream(ULONG tag, ULONG flags, LPUNKNOWN* out);
  // What a stream opened on the property with these OpenProperty flags
  // starts with, and whether it may write; the failure OpenProperty
  // answers.
  HRESULT StreamBytes(ULONG tag, ULONG flags, std::string* bytes, bool* writable);
};

// IMAPIProp written once for every object of the store: I is the object's
// interface (IMessage, IAttach, IMsgStore, IMAPIFolder).
template <typename I>
class CMapiProp : public tarvixlib::CComObject<I>, public CPropHolder {
public:
  IUnknown* Self() override { return this->Unknown(); }

  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG flags) noexcept override { return Save(flags); }
  HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                                     LPSPropValue* values) noexcept override {
    return DoGetProps(tags, flags, count, values);
  }
  HRESULT STDMETHODCALLTYPE GetPropList(ULONG flags, LPSPropTagArray* tags) noexcept override {
    return DoGetPropList(flags, tags);
  }
  HRESULT STDMETHODCALLTYPE OpenProperty(ULONG tag, LPCIID iid, ULONG, ULONG flags,
                                         LPUNKNOWN* out) noexcept override {
    if (!out || !iid) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    return Open(tag, *iid, flags, out);
  }
  HRESULT STDMETHODCALLTYPE SetProps(ULONG count, LPSPropValue values,
                                     LPSPropProblemArray* problems) noexcept override {
    return DoSetProps(count, values, problems);
  }
  HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray tags,
                                        LPSPropProblemArray* problems) noexcept override {
    return DoDeleteProps(tags, problems);
  }
  HRESULT STDMETHODCALLTYPE CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG, LPMAPIPROGRESS, LPCIID,
                                   LPVOID, ULONG, LPSPropProblemArray*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray, ULONG, LPMAPIPROGRESS, LPCIID, LPVOID,
                                      ULONG, LPSPropProblemArray*) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*,
                                            LPMAPINAMEID**) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags,
                                            LPSPropTagArray* tags) noexcept override {
    return DoGetIDsFromNames(count, names, flags, tags);
  }

protected:
  virtual HRESULT Save(ULONG flags) { return MAPI_E_NO_SUPPORT; }
  // OpenProperty: a stream over the property unless the object knows more.
  virtual HRESULT Open(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out) {
    if (!IsEqualIID(iid, IID_IStream)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    return OpenStream(tag, flags, out);
  }
  void* QueryOther(REFIID iid) noexcept override {
    if (IsEqualIID(iid, IID_IMAPIProp)) return static_cast<IMAPIProp*>(this);
    return nullptr;
  }
};

class CAttach;

class CMessage final : public CMapiProp<IMessage> {
public:
  // A message of the store, read-write unless the store is read-only (its
  // support mask is checked on every write, so a host may change it).
  explicit CMessage(std::shared_ptr<MessageRecord> record, bool writable = true);
  // An attached message, saved into its attachment.
  CMessage(CComPtr<CAttach> parent, MessageData data, bool writable);

  MessageRecord* Record() { return record_.get(); }
  // The store message it belongs to, through any depth of attachments.
  std::shared_ptr<MessageRecord> Root();
  const MessageData& Working() const { return working_; }

  std::vector<Prop>& WorkingProps() override { return working_.props; }
  bool Computed(ULONG id, Prop* out) override;
  bool Writable() const override;
  // An attachment hands its changes back (a new one joins the message).
  void AttachmentSaved(const AttachData& data);
  // Attachment objects of this message alive, by number.
  void AttachmentOpened(ULONG num) { openAttachments_.push_back(num); }
  void AttachmentClosed(ULONG num);

  HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                                     LPSPropValue* values) noexcept override;
  // IMessage
  HRESULT STDMETHODCALLTYPE GetAttachmentTable(ULONG flags, LPMAPITABLE* table) noexcept override;
  HRESULT STDMETHODCALLTYPE OpenAttach(ULONG num, LPCIID iid, ULONG flags,
                                       LPATTACH* attach) noexcept override;
  HRESULT STDMETHODCALLTYPE CreateAttach(LPCIID iid, ULONG flags, ULONG* num,
                                         LPATTACH* attach) noexcept override;
  HRESULT STDMETHODCALLTYPE DeleteAttach(ULONG num, ULONG, LPMAPIPROGRESS,
                                         ULONG flags) noexcept override;
  HRESULT STDMETHODCALLTYPE GetRecipientTable(ULONG, LPMAPITABLE*) noexcept override;
  HRESULT STDMETHODCALLTYPE ModifyRecipients(ULONG, LPADRLIST) noexcept override;
  HRESULT STDMETHODCALLTYPE SubmitMessage(ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE SetReadFlag(ULONG) noexcept override;

  bool CommitFails(ULONG tag) override;
  bool Derived(ULONG id, Prop* out) override;
  bool Hidden(ULONG id) override;
  void PropChanged(ULONG id) override { BodyWritten(working_.props, id); }

protected:
  ~CMessage() override;
  HRESULT Save(ULONG flags) override;
  HRESULT Open(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out) override;

private:
  std::shared_ptr<MessageRecord> record_;  // a message of the store
  CComPtr<CAttach> parent_;                // or an attached message
  MessageData working_;
  bool writable_;
  std::vector<ULONG> openAttachments_;
  // The one stream of PR_BODY_HTML_A and PR_BODY_A of a store that shares
  // them: kept by the message (it does not keep the message alive, and is
  // cut off from it when the message goes).
  CComPtr<CPropStream> sharedBody_;
};

class CAttach final : public CMapiProp<IAttach> {
public:
  CAttach(CComPtr<CMessage> message, AttachData data, bool writable);

  CMessage* Owner() { return message_.Get(); }
  std::vector<Prop>& WorkingProps() override { return working_.props; }
  bool Computed(ULONG id, Prop* out) override;
  bool Writable() const override { return writable_; }
  void PrepareStream(ULONG tag, CPropStream& stream) override;
  void PropChanged(ULONG id) override;
  // The attached message hands its changes back.
  void MessageSaved(const MessageData& data);

protected:
  ~CAttach() override;
  HRESULT Save(ULONG flags) override;
  HRESULT Open(ULONG tag, REFIID iid, ULONG flags, LPUNKNOWN* out) override;

private:
  HRESULT OpenStorage(ULONG flags, LPUNKNOWN* out);

  CComPtr<CMessage> message_;
  AttachData working_;
  bool writable_;
};

// The PR_RECORD_KEY of an attachment: the same for every opening of it.
std::string AttachRecordKey(ULONG num);

// A table over rows of properties made when it was opened. With a string
// type (PT_STRING8 or PT_UNICODE) every text column comes in that type,
// whatever type it was asked in, as a table opened with or without
// MAPI_UNICODE does; PT_UNSPECIFIED gives columns as asked.
class CTable final : public tarvixlib::CComObject<IMAPITable> {
public:
  CTable(std::vector<std::vector<Prop>> rows, std::vector<ULONG> columns,
         ULONG stringType = PT_UNSPECIFIED);
  // That QueryRows call (1: the first) fails.
  void FailQueryRowsCall(int call) { failQueryRows_ = call; }

  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) noexcept override;
  HRESULT STDMETHODCALLTYPE Advise(ULONG, LPMAPIADVISESINK, ULONG*) noexcept override;
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE GetStatus(ULONG* status, ULONG* type) noexcept override;
  HRESULT STDMETHODCALLTYPE SetColumns(LPSPropTagArray columns, ULONG flags) noexcept override;
  HRESULT STDMETHODCALLTYPE QueryColumns(ULONG flags, LPSPropTagArray* columns) noexcept override;
  HRESULT STDMETHODCALLTYPE GetRowCount(ULONG flags, ULONG* count) noexcept override;
  HRESULT STDMETHODCALLTYPE SeekRow(BOOKMARK origin, LONG count, LONG* sought) noexcept override;
  HRESULT STDMETHODCALLTYPE SeekRowApprox(ULONG, ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE QueryPosition(ULONG* row, ULONG* num, ULONG* den) noexcept override;
  HRESULT STDMETHODCALLTYPE FindRow(LPSRestriction, BOOKMARK, ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE Restrict(LPSRestriction, ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE CreateBookmark(BOOKMARK*) noexcept override;
  HRESULT STDMETHODCALLTYPE FreeBookmark(BOOKMARK) noexcept override;
  HRESULT STDMETHODCALLTYPE SortTable(LPSSortOrderSet, ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE QuerySortOrder(LPSSortOrderSet*) noexcept override;
  HRESULT STDMETHODCALLTYPE QueryRows(LONG count, ULONG flags, LPSRowSet* rows) noexcept override;
  HRESULT STDMETHODCALLTYPE Abort() noexcept override;
  HRESULT STDMETHODCALLTYPE ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*,
                                      ULONG*) noexcept override;
  HRESULT STDMETHODCALLTYPE CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) noexcept override;
  HRESULT STDMETHODCALLTYPE WaitForCompletion(ULONG, ULONG, ULONG*) noexcept override;
  HRESULT STDMETHODCALLTYPE GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) noexcept override;
  HRESULT STDMETHODCALLTYPE SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) noexcept override;

private:
  std::vector<std::vector<Prop>> rows_;
  std::vector<ULONG> columns_;
  ULONG stringType_;
  size_t position_ = 0;
  int failQueryRows_ = 0;
  int queryRowsCalls_ = 0;
};

// How a data stream hands out its bytes: at most a few KiB per Read and in
// varying sizes (never none before the end), as a store reading its pages
// does; counted into the store message's attachment reads when asked; a
// Read fails once as many bytes were read as a fault allows.
class CReadGate {
public:
  static constexpr ULONG kMaxPiece = 4096;

  explicit CReadGate(ULONG seed);
  void CountInto(std::shared_ptr<MessageRecord> record) { record_ = std::move(record); }
  void FailAfter(int64_t bytes) { failAfter_ = bytes; }
  // How much of `size` the next Read may deliver; false when it fails.
  bool Next(ULONG size, ULONG* allowed);
  void Delivered(ULONG bytes);
  // Whether `bytes` more may be read at once (a copy of the whole stream).
  bool Allows(uint64_t bytes) const;

private:
  uint32_t random_;
  std::shared_ptr<MessageRecord> record_;
  int64_t failAfter_ = -1;
  uint64_t delivered_ = 0;
};

// A stream over one property's bytes. Commit writes them back into the
// holder's working copy, in the type the holder keeps the property in (see
// the bodies above); Revert and a release drop what was not committed.
//
// Like a heap, the memory of a stream just released is what the next
// stream opened gets: a pointer kept past its Release may equal a new,
// different stream's.
class CPropStream final : public tarvixlib::CComObject<IStream> {
public:
  CPropStream(CComPtr<IUnknown> keepAlive, CPropHolder* holder, ULONG tag, std::string bytes,
              bool writable);
  CReadGate& Gate() { return gate_; }
  // A stream the holder keeps (and so does not keep alive): the holder
  // tells it when it goes, and from then on Commit fails.
  void Detach() { holder_ = nullptr; }
  void AllowWrites() { writable_ = true; }
  // For a reopening with MAPI_CREATE: the property starts empty.
  void Empty() { bytes_.clear(); position_ = 0; }

  static void* operator new(size_t size);
  static void operator delete(void* memory) noexcept;

  HRESULT STDMETHODCALLTYPE Read(void* data, ULONG size, ULONG* read) noexcept override;
  HRESULT STDMETHODCALLTYPE Write(const void* data, ULONG size, ULONG* written) noexcept override;
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                 ULARGE_INTEGER* position) noexcept override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) noexcept override;
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) noexcept override;
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) noexcept override;
  HRESULT STDMETHODCALLTYPE Revert() noexcept override;
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) noexcept override;
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) noexcept override;
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) noexcept override;
  HRESULT STDMETHODCALLTYPE Clone(IStream**) noexcept override;

private:
  CComPtr<IUnknown> keepAlive_;
  CPropHolder* holder_;
  ULONG tag_;
  std::string bytes_;
  std::string committed_;  // what Revert goes back to
  size_t position_ = 0;
  bool writable_;
  CReadGate gate_;
};

// ---- the stores' folders and the sessions that reach them ----
// Two stores of the mail client's profile, each with a root folder, the top
// of its folders (the IPM subtree) with Inbox, Outbox, Sent Items, Deleted
// Items and Drafts below it, its junk folder, and the folders made later:
// the personal folders (the default store; a host makes its junk folder, as
// Outlook has one) and a second one, an Outlook.com account, whose junk
// folder is there from the start under its own name ("Junk Email"). The
// messages a host loaded are each in one folder of one store. Entry ids are
// text and say which store they belong to: "folder:<n>" for a folder of the
// personal folders, "second/folder:<n>" for one of the second store, and for
// a message the host's id (its store is that of its folder). A store opens
// only its own folders and messages (MAPI_E_INVALID_ENTRYID for another
// store's); a session opens those of either.
//
// A session's store table lists three stores: an online archive first,
// which is not the default store and cannot be opened (MAPI_E_NOT_FOUND),
// then the personal folders, the default store, then the second store.
struct FolderRecord {
  std::string entryId;
  std::string parentId;
  std::wstring name;
  std::string store;  // the entry id of the store it is in
};

// Faults of the stores as a whole, for every session and every store
// (MAPI_E_CALL_FAILED unless said otherwise), by the names a host sets them
// with (SetFault).
struct StoreFaults {
  bool logon = false;           // "logon": MAPILogonEx fails (MAPI_E_LOGON_FAILED)
  bool storesTable = false;     // "stores-table": GetMsgStoresTable fails
  bool noDefaultStore = false;  // "no-default-store": no row is the default store
  bool openStore = false;       // "open-store": OpenMsgStore fails
  bool subtreeId = false;       // "subtree-id": a store has no PR_IPM_SUBTREE_ENTRYID
  bool openSubtree = false;     // "open-subtree": opening the top of a store's folders fails
  bool hierarchyTable = false;  // "hierarchy-table": GetHierarchyTable fails
  bool createFolder = false;    // "create-folder": CreateFolder fails, the folder there or not
  bool receiveFolder = false;   // "receive-folder": GetReceiveFolder fails
  bool move = false;            // "move": CopyMessages fails and moves nothing
  // "no-cache": the stores are offline; opening a folder or message with
  // MAPI_NO_CACHE (the server's copy, not the cached one) fails with
  // MAPI_E_NETWORK_ERROR.
  bool noCache = false;
  // "no-native-body": messages do not expose PR_NATIVE_BODY_INFO (as some
  // stores do not): reading it answers MAPI_E_NOT_FOUND, and a reader
  // decides from the bodies there are. The store still keeps one body.
  bool noNativeBody = false;
  // "open-folder <name>": opening a folder of that name (letter case
  // ignored) fails, by entry id or through CreateFolder's OPEN_IF_EXISTS.
  std::vector<std::wstring> openFolder;
};

class CStoreModel {
public:
  static constexpr const char* kStoreId = "store:personal";
  static constexpr const char* kSecondStoreId = "store:second";
  static constexpr const char* kArchiveStoreId = "store:archive";
  // The default store of another profile than the mail client's: listed by
  // that profile's sessions, never opened (its stores are not kept here).
  static constexpr const char* kOtherProfileStoreId = "store:other-profile";
  static constexpr const char* kRootId = "folder:0";
  static constexpr const char* kSubtreeId = "folder:1";
  static constexpr const char* kInboxId = "folder:2";
  static constexpr const wchar_t* kSecondStoreName = L"Outlook.com";
  static constexpr const wchar_t* kSecondJunkName = L"Junk Email";

  CStoreModel();
  // Adds a message to the folder of that name below the top of a store's
  // folders (made when missing; none: the Inbox); the personal folders
  // unless another store is named.
  void AddMessage(const std::shared_ptr<MessageRecord>& record, const std::wstring& folder,
                  const std::string& store = kStoreId);
  std::shared_ptr<MessageRecord> FindMessage(const std::string& entryId);
  const FolderRecord* FindFolder(const std::string& entryId);
  std::vector<FolderRecord> Children(const std::string& parentId);
  std::vector<std::shared_ptr<MessageRecord>> Contents(const std::string& folderId);
  // The child of that name (letter case ignored), made when missing and
  // `create` (in the parent's store); "" when missing. *made tells whether
  // it was made.
  std::string ChildFolder(const std::string& parentId, const std::wstring& name, bool create,
                          bool* made);
  std::wstring FolderName(const std::string& entryId);
  // Where a folder is, for a person: its name, followed by " of store
  // <name>" for a store other than the personal folders.
  std::wstring Where(const std::string& folderId);
  // Whether the id names one of the stores kept here; its display name.
  bool IsStore(const std::string& storeId) const;
  std::wstring StoreName(const std::string& storeId) const;
  // The store a folder is in (the personal folders for one not known, as
  // for a message that was put in none).
  std::string StoreOf(const std::string& folderId);
  // The root, the top of the folders and the Inbox of a store.
  std::string RootOf(const std::string& storeId) const;
  std::string SubtreeOf(const std::string& storeId) const;
  std::string InboxOf(const std::string& storeId) const;
  // A store's junk folder, named at index 4 of PR_ADDITIONAL_REN_ENTRYIDS
  // on its Inbox and root folder (none: the property is missing); set for
  // the store the folder is in.
  void SetJunkFolder(const std::string& entryId);
  std::string JunkFolder(const std::string& storeId = kStoreId);
  // Moves the message from one folder into another (of either store);
  // false when it is not in the first.
  bool Move(MessageRecord& record, const std::string& from, const std::string& to);

  // Sets or clears one fault by name ("open-folder" with a folder name;
  // clearing it clears every name). "all" with on false clears every fault.
  // False for an unknown name.
  bool SetFault(const std::string& name, const std::wstring& folder, bool on);
  StoreFaults Faults();
  // Whether opening the folder fails by a fault.
  bool FolderFails(const std::string& entryId);

  std::atomic<long> logons{0};
  std::atomic<long> logoffs{0};
  // Whether MAPILogonEx with the default profile reaches the mail client's
  // profile (its stores are the ones kept here) or another one.
  std::atomic<bool> defaultIsClients{true};
  // Logoff calls on the session the mail client runs, made by others.
  std::atomic<long> clientSessionLogoffs{0};

private:
  struct StoreRecord {
    std::string id;
    std::wstring name;
    std::string prefix;  // of its folders' entry ids
    std::string root, subtree, inbox, junk;
  };
  const StoreRecord* StoreRecordOf(const std::string& storeId) const;
  // Makes a store's standard folders (the caller holds the lock or is the
  // constructor).
  void MakeStore(StoreRecord& store);
  std::string NewFolder(const std::string& store, const std::string& parentId,
                        const std::wstring& name);

  mutable std::mutex lock_;
  std::deque<FolderRecord> folders_;  // never removed: records stay where they are
  std::vector<std::weak_ptr<MessageRecord>> messages_;
  StoreFaults faults_;
  std::vector<StoreRecord> stores_;
};
CStoreModel& Store();

class CMsgStore final : public CMapiProp<IMsgStore> {
public:
  explicit CMsgStore(std::string storeId = CStoreModel::kStoreId) : storeId_(std::move(storeId)) {}
  std::vector<Prop>& WorkingProps() override { return props_; }
  bool Computed(ULONG id, Prop* out) override;
  bool Writable() const override { return false; }

  HRESULT STDMETHODCALLTYPE Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) noexcept override;
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG,
                                            ULONG*) noexcept override;
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG size, LPENTRYID entryId, LPCIID iid, ULONG flags,
                                      ULONG* type, LPUNKNOWN* out) noexcept override;
  HRESULT STDMETHODCALLTYPE SetReceiveFolder(LPTSTR, ULONG, ULONG, LPENTRYID) noexcept override;
  HRESULT STDMETHODCALLTYPE GetReceiveFolder(LPTSTR messageClass, ULONG flags, ULONG* size,
                                             LPENTRYID* entryId,
                                             LPTSTR* explicitClass) noexcept override;
  HRESULT STDMETHODCALLTYPE GetReceiveFolderTable(ULONG, LPMAPITABLE*) noexcept override;
  HRESULT STDMETHODCALLTYPE StoreLogoff(ULONG*) noexcept override;
  HRESULT STDMETHODCALLTYPE AbortSubmit(ULONG, LPENTRYID, ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE GetOutgoingQueue(ULONG, LPMAPITABLE*) noexcept override;
  HRESULT STDMETHODCALLTYPE SetLockState(LPMESSAGE, ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE FinishedMsg(ULONG, ULONG, LPENTRYID) noexcept override;
  HRESULT STDMETHODCALLTYPE NotifyNewMail(LPNOTIFICATION) noexcept override;

  // Opens a folder or message by entry id: a message read-write with
  // MAPI_MODIFY (refused on a read-only store) or MAPI_BEST_ACCESS (when
  // the store allows), else read-only. With a store id, only that store's
  // objects (MAPI_E_INVALID_ENTRYID for another store's); without one (a
  // session's OpenEntry), either store's.
  static HRESULT OpenById(const std::string& entryId, ULONG flags, ULONG* type, LPUNKNOWN* out,
                          const std::string& storeId = std::string());

private:
  std::string storeId_;
  std::vector<Prop> props_;
};

// A folder, opened for reading, or for writing (MAPI_MODIFY, or
// MAPI_BEST_ACCESS; a folder CreateFolder hands out is writable): only a
// writable folder makes folders below it, and a move needs both folders
// writable (MAPI_E_NO_ACCESS).
class CFolder final : public CMapiProp<IMAPIFolder> {
public:
  CFolder(std::string entryId, bool writable)
      : entryId_(std::move(entryId)), writable_(writable) {}
  const std::string& EntryId() const { return entryId_; }
  bool CanChange() const { return writable_; }

  std::vector<Prop>& WorkingProps() override { return props_; }
  bool Computed(ULONG id, Prop* out) override;
  bool Writable() const override { return false; }

  // IMAPIContainer
  HRESULT STDMETHODCALLTYPE GetContentsTable(ULONG flags, LPMAPITABLE* table) noexcept override;
  HRESULT STDMETHODCALLTYPE GetHierarchyTable(ULONG flags, LPMAPITABLE* table) noexcept override;
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG size, LPENTRYID entryId, LPCIID iid, ULONG flags,
                                      ULONG* type, LPUNKNOWN* out) noexcept override;
  HRESULT STDMETHODCALLTYPE SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*,
                                              ULONG*) noexcept override;
  // IMAPIFolder
  HRESULT STDMETHODCALLTYPE CreateMessage(LPCIID, ULONG, LPMESSAGE*) noexcept override;
  HRESULT STDMETHODCALLTYPE CopyMessages(LPENTRYLIST list, LPCIID iid, LPVOID destination,
                                         ULONG, LPMAPIPROGRESS, ULONG flags) noexcept override;
  HRESULT STDMETHODCALLTYPE DeleteMessages(LPENTRYLIST, ULONG, LPMAPIPROGRESS,
                                           ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE CreateFolder(ULONG type, LPTSTR name, LPTSTR comment, LPCIID iid,
                                         ULONG flags, LPMAPIFOLDER* folder) noexcept override;
  HRESULT STDMETHODCALLTYPE CopyFolder(ULONG, LPENTRYID, LPCIID, LPVOID, LPTSTR, ULONG,
                                       LPMAPIPROGRESS, ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE DeleteFolder(ULONG, LPENTRYID, ULONG, LPMAPIPROGRESS,
                                         ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE SetReadFlags(LPENTRYLIST, ULONG, LPMAPIPROGRESS,
                                         ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE GetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG*) noexcept override;
  HRESULT STDMETHODCALLTYPE SetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG,
                                             ULONG*) noexcept override;
  HRESULT STDMETHODCALLTYPE SaveContentsSort(LPSSortOrderSet, ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE EmptyFolder(ULONG, LPMAPIPROGRESS, ULONG) noexcept override;

protected:
  void* QueryOther(REFIID iid) noexcept override;

private:
  std::string entryId_;
  bool writable_;
  std::vector<Prop> props_;
};

// A session of a profile: the mail client's (whose stores the stand-in
// keeps) or another one's. The session the mail client runs itself (its
// namespace's MAPIOBJECT) is no logon of MAPILogonEx; logging it off is
// what no one but the mail client may do, and it is counted.
class CSession final : public tarvixlib::CComObject<IMAPISession> {
public:
  enum class Kind { kLogon, kOtherProfileLogon, kClients };
  explicit CSession(Kind kind = Kind::kLogon);
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) noexcept override;
  HRESULT STDMETHODCALLTYPE GetMsgStoresTable(ULONG flags, LPMAPITABLE* table) noexcept override;
  HRESULT STDMETHODCALLTYPE OpenMsgStore(ULONG_PTR, ULONG size, LPENTRYID entryId, LPCIID iid,
                                         ULONG flags, LPMDB* store) noexcept override;
  HRESULT STDMETHODCALLTYPE OpenAddressBook(ULONG_PTR, LPCIID, ULONG, LPADRBOOK*) noexcept override;
  HRESULT STDMETHODCALLTYPE OpenProfileSection(LPMAPIUID, LPCIID, ULONG, LPPROFSECT*) noexcept override;
  HRESULT STDMETHODCALLTYPE GetStatusTable(ULONG, LPMAPITABLE*) noexcept override;
  HRESULT STDMETHODCALLTYPE OpenEntry(ULONG size, LPENTRYID entryId, LPCIID iid, ULONG flags,
                                      ULONG* type, LPUNKNOWN* out) noexcept override;
  HRESULT STDMETHODCALLTYPE CompareEntryIDs(ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG,
                                            ULONG*) noexcept override;
  HRESULT STDMETHODCALLTYPE Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) noexcept override;
  HRESULT STDMETHODCALLTYPE Unadvise(ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE MessageOptions(ULONG_PTR, ULONG, LPTSTR, LPMESSAGE) noexcept override;
  HRESULT STDMETHODCALLTYPE QueryDefaultMessageOpt(LPTSTR, ULONG, ULONG*,
                                                   LPSPropValue*) noexcept override;
  HRESULT STDMETHODCALLTYPE EnumAdrTypes(ULONG, ULONG*, LPTSTR**) noexcept override;
  HRESULT STDMETHODCALLTYPE QueryIdentity(ULONG*, LPENTRYID*) noexcept override;
  HRESULT STDMETHODCALLTYPE Logoff(ULONG_PTR, ULONG, ULONG) noexcept override;
  HRESULT STDMETHODCALLTYPE SetDefaultStore(ULONG, ULONG, LPENTRYID) noexcept override;
  HRESULT STDMETHODCALLTYPE AdminServices(ULONG, LPSERVICEADMIN*) noexcept override;
  HRESULT STDMETHODCALLTYPE ShowForm(ULONG_PTR, LPMDB, LPMAPIFOLDER, LPCIID, ULONG, LPMESSAGE,
                                     ULONG, ULONG, ULONG, ULONG, LPSTR) noexcept override;
  HRESULT STDMETHODCALLTYPE PrepareForm(LPCIID, LPMESSAGE, ULONG*) noexcept override;

private:
  bool ClientsProfile() const { return kind_ != Kind::kOtherProfileLogon; }

  Kind kind_;
  bool loggedOff_ = false;
};

// ---- the message text a host loads and writes ----
// Reads one message; false with a one-line reason (naming the line).
bool ReadMessageText(const std::string& text, MessageData* message, std::string* error);
std::string WriteMessageText(const MessageData& message);
// What became of a message, for a person: its class, subject, named
// properties, attachments (nested), and the record's saves; given the open
// message's properties, also the named ones it changed and did not save.
std::string DescribeMessage(const MessageRecord& record, const std::vector<Prop>* working = nullptr);
// The bodies the store holds of the message, one line each with its bytes
// made visible (see msgtext.cpp); given the open message's properties, also
// the bodies it changed and did not save.
std::string DescribeBodies(const MessageRecord& record, const std::vector<Prop>* working = nullptr);

// Objects of this store still alive.
long LiveObjects();

}  // namespace mapi
}  // namespace tarvixstandin
