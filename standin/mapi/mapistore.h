// The stand-in MAPI message store: messages, attachments, attached
// messages, their property streams and attachment tables, in memory.
//
// Changes follow MAPI's transactions: an opened message or attachment works
// on its own copy, and SaveChanges hands that copy to what it was opened
// from (the store for a message, the message for an attachment, the
// attachment for an attached message). So a change reaches the store only
// when every level above it was saved too, as with a real store.
//
// Every buffer handed out (GetProps, GetIDsFromNames, QueryRows rows) comes
// from this library's MAPIAllocateBuffer, so the caller frees it with this
// library's MAPIFreeBuffer or FreeProws; blocks and objects still alive are
// counted, so a host sees what an add-in failed to free or release.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "addin/mapiids.h"
#include "foundation/comobject.h"
#include "foundation/comptr.h"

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
// `number`, PT_STRING8 and PT_BINARY in `bytes`, PT_UNICODE in `text`.
struct Prop {
  ULONG tag = 0;
  int64_t number = 0;
  std::string bytes;
  std::wstring text;
};
bool IsSupportedType(ULONG type);

struct AttachData;
struct MessageData {
  std::vector<Prop> props;
  std::vector<AttachData> attachments;
  ULONG nextAttachNum = 0;
};
struct AttachData {
  ULONG num = 0;
  std::vector<Prop> props;
  std::vector<MessageData> embedded;  // none or one: the attached message
};

const Prop* FindProp(const std::vector<Prop>& props, ULONG id);
void SetProp(std::vector<Prop>& props, const Prop& prop);
bool RemoveProp(std::vector<Prop>& props, ULONG id);
// The property converted to the requested type (PT_UNSPECIFIED: as
// stored; PT_STRING8 and PT_UNICODE convert into each other through the
// ANSI code page). False when the types do not convert.
bool ConvertProp(const Prop& stored, ULONG wantedType, Prop* out);

// Named properties: one map for the whole store, ids from 0x8000 on.
// Zero when the name has no id and `create` is false.
ULONG NamedPropId(const GUID& set, bool isString, const std::wstring& name, ULONG kind,
                  bool create);
bool NamedPropName(ULONG id, std::wstring* name);

// ---- what a host sets for a message of the store ----
struct MessageRecord {
  std::wstring entryId;           // PR_ENTRYID: its UTF-8 bytes
  ULONG supportMask = 0x00040D19; // PR_STORE_SUPPORT_MASK (with STORE_RTF_OK and STORE_MODIFY_OK)
  int saveFailures = 0;           // the next so many SaveChanges fail
  MessageData saved;              // what the store holds
  std::vector<ULONG> saveFlags;   // each SaveChanges of the message, in order
  int failedSaves = 0;
  int rtfSyncs = 0;
};

// Common to messages and attachments: properties on a working copy.
class CPropHolder {
public:
  virtual ~CPropHolder() = default;
  virtual std::vector<Prop>& WorkingProps() = 0;
  // Extra properties a holder computes (PR_ENTRYID, PR_ATTACH_NUM, ...).
  virtual bool Computed(ULONG id, Prop* out) { return false; }
  virtual IUnknown* Self() = 0;
  virtual bool Writable() const { return true; }

  HRESULT DoGetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values);
  HRESULT DoGetPropList(ULONG flags, LPSPropTagArray* tags);
  HRESULT DoSetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems);
  HRESULT DoDeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems);
  HRESULT DoGetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags);
  HRESULT DoGetNamesFromIDs(LPSPropTagArray* tags, LPGUID set, ULONG flags, ULONG* count,
                            LPMAPINAMEID** names);
  HRESULT OpenStream(ULONG tag, ULONG flags, LPUNKNOWN* out);
};

class CAttach;

class CMessage final : public tarvixlib::CComObject<IMessage>, public CPropHolder {
public:
  // A message of the store.
  explicit CMessage(std::shared_ptr<MessageRecord> record);
  // An attached message, saved into its attachment.
  CMessage(CComPtr<CAttach> parent, MessageData data);

  MessageRecord* Record() { return record_.get(); }
  const MessageData& Working() const { return working_; }

  std::vector<Prop>& WorkingProps() override { return working_.props; }
  bool Computed(ULONG id, Prop* out) override;
  IUnknown* Self() override { return Unknown(); }
  // An attachment hands its changes back.
  void AttachmentSaved(const AttachData& data);

  // IMAPIProp
  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) noexcept override;
  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG flags) noexcept override;
  HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                                     LPSPropValue* values) noexcept override;
  HRESULT STDMETHODCALLTYPE GetPropList(ULONG flags, LPSPropTagArray* tags) noexcept override;
  HRESULT STDMETHODCALLTYPE OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags,
                                         LPUNKNOWN* out) noexcept override;
  HRESULT STDMETHODCALLTYPE SetProps(ULONG count, LPSPropValue values,
                                     LPSPropProblemArray* problems) noexcept override;
  HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray tags,
                                        LPSPropProblemArray* problems) noexcept override;
  HRESULT STDMETHODCALLTYPE CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG, LPMAPIPROGRESS, LPCIID,
                                   LPVOID, ULONG, LPSPropProblemArray*) noexcept override;
  HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray, ULONG, LPMAPIPROGRESS, LPCIID, LPVOID,
                                      ULONG, LPSPropProblemArray*) noexcept override;
  HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray* tags, LPGUID set, ULONG flags,
                                            ULONG* count, LPMAPINAMEID** names) noexcept override;
  HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags,
                                            LPSPropTagArray* tags) noexcept override;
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

protected:
  void* QueryOther(REFIID iid) noexcept override;

private:
  std::shared_ptr<MessageRecord> record_;  // a message of the store
  CComPtr<CAttach> parent_;                // or an attached message
  MessageData working_;
};

class CAttach final : public tarvixlib::CComObject<IAttach>, public CPropHolder {
public:
  CAttach(CComPtr<CMessage> message, AttachData data);

  std::vector<Prop>& WorkingProps() override { return working_.props; }
  bool Computed(ULONG id, Prop* out) override;
  IUnknown* Self() override { return Unknown(); }
  // The attached message hands its changes back.
  void MessageSaved(const MessageData& data);

  HRESULT STDMETHODCALLTYPE GetLastError(HRESULT, ULONG, LPMAPIERROR*) noexcept override;
  HRESULT STDMETHODCALLTYPE SaveChanges(ULONG flags) noexcept override;
  HRESULT STDMETHODCALLTYPE GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count,
                                     LPSPropValue* values) noexcept override;
  HRESULT STDMETHODCALLTYPE GetPropList(ULONG flags, LPSPropTagArray* tags) noexcept override;
  HRESULT STDMETHODCALLTYPE OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags,
                                         LPUNKNOWN* out) noexcept override;
  HRESULT STDMETHODCALLTYPE SetProps(ULONG count, LPSPropValue values,
                                     LPSPropProblemArray* problems) noexcept override;
  HRESULT STDMETHODCALLTYPE DeleteProps(LPSPropTagArray tags,
                                        LPSPropProblemArray* problems) noexcept override;
  HRESULT STDMETHODCALLTYPE CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG, LPMAPIPROGRESS, LPCIID,
                                   LPVOID, ULONG, LPSPropProblemArray*) noexcept override;
  HRESULT STDMETHODCALLTYPE CopyProps(LPSPropTagArray, ULONG, LPMAPIPROGRESS, LPCIID, LPVOID,
                                      ULONG, LPSPropProblemArray*) noexcept override;
  HRESULT STDMETHODCALLTYPE GetNamesFromIDs(LPSPropTagArray* tags, LPGUID set, ULONG flags,
                                            ULONG* count, LPMAPINAMEID** names) noexcept override;
  HRESULT STDMETHODCALLTYPE GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags,
                                            LPSPropTagArray* tags) noexcept override;

protected:
  void* QueryOther(REFIID iid) noexcept override;

private:
  CComPtr<CMessage> message_;
  AttachData working_;
};

// A table over rows of properties made when it was opened.
class CTable final : public tarvixlib::CComObject<IMAPITable> {
public:
  CTable(std::vector<std::vector<Prop>> rows, std::vector<ULONG> columns);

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
  size_t position_ = 0;
};

// A stream over one property's bytes. Commit writes them back into the
// holder's working copy; changes not committed are dropped.
class CPropStream final : public tarvixlib::CComObject<IStream> {
public:
  CPropStream(CComPtr<IUnknown> keepAlive, CPropHolder* holder, ULONG tag, std::string bytes,
              bool writable);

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
  size_t position_ = 0;
  bool writable_;
};

// ---- the message text a host loads and writes ----
// Reads one message; false with a one-line reason (naming the line).
bool ReadMessageText(const std::string& text, MessageData* message, std::string* error);
std::string WriteMessageText(const MessageData& message);
// What became of a message, for a person: its class, subject, named
// properties, attachments (nested), and the record's saves.
std::string DescribeMessage(const MessageRecord& record);

// Objects of this store still alive.
long LiveObjects();

}  // namespace mapi
}  // namespace tarvixstandin
