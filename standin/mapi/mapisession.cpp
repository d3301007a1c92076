// The store's folders, the message store object and the sessions of
// MAPILogonEx: what a separate MAPI logon (moving a message into another
// folder, say) reaches.
#include <algorithm>
#include <cstring>

#include "mapistore.h"

namespace tarvixstandin {
namespace mapi {
namespace {

// Entry ids here are the model's id strings themselves, so the raw bytes are copied as they are. A
// null id or zero size gives an empty string.
std::string IdOf(ULONG size, LPENTRYID entryId) {
  if (!entryId || !size) return {};
  return std::string(reinterpret_cast<const char*>(entryId), size);
}

// Upper-cases a copy and returns its wide characters as bytes. It is only compared for equality,
// which makes "inbox" and "Inbox" the same folder name.
std::string UpperKey(const std::wstring& name) {
  std::wstring upper = name;
  if (!upper.empty()) CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
  return std::string(reinterpret_cast<const char*>(upper.data()), upper.size() * sizeof(wchar_t));
}

}  // namespace

// ---- the model ----
CStoreModel::CStoreModel() {
  // Each store gets its own id prefix, so folder ids from the two stores never collide.
  stores_.push_back({kStoreId, L"Personal Folders", "folder:", "", "", "", ""});
  stores_.push_back({kSecondStoreId, kSecondStoreName, "second/folder:", "", "", "", ""});
  // MakeStore adds seven folders per store, so folder ids number from 0 upward through the first
  // store and then continue through the second.
  for (StoreRecord& store : stores_) MakeStore(store);
  // The second store's junk folder is there from the start, under the
  // name its account gives it.
  StoreRecord& second = stores_[1];
  // Made after MakeStore, so it is the next folder index, under the second store's subtree.
  second.junk = NewFolder(second.id, second.subtree, kSecondJunkName);
}

// The root is made first with an empty parent; CFolder::Computed relies on that empty parent to
// omit PR_PARENT_ENTRYID for the root.
void CStoreModel::MakeStore(StoreRecord& store) {
  store.root = NewFolder(store.id, "", L"Root - " + store.name);
  store.subtree = NewFolder(store.id, store.root, L"Top of " + store.name);
  store.inbox = NewFolder(store.id, store.subtree, L"Inbox");
  for (const wchar_t* name : {L"Outbox", L"Sent Items", L"Deleted Items", L"Drafts"})
    NewFolder(store.id, store.subtree, name);
}

// The numeric part is the current folder count. Since folders are never removed, each id is
// unique. An unknown store falls back to the "folder:" prefix.
std::string CStoreModel::NewFolder(const std::string& store, const std::string& parentId,
                                   const std::wstring& name) {
  const StoreRecord* record = StoreRecordOf(store);
  std::string id = (record ? record->prefix : "folder:") + std::to_string(folders_.size());
  folders_.push_back({id, parentId, name, store});
  return id;
}

// A function-local static, built on first use; C++11 makes that first construction thread-safe.
CStoreModel& Store() {
  static CStoreModel store;
  return store;
}

const CStoreModel::StoreRecord* CStoreModel::StoreRecordOf(const std::string& storeId) const {
  for (const StoreRecord& s : stores_)
    if (s.id == storeId) return &s;
  return nullptr;
}

bool CStoreModel::IsStore(const std::string& storeId) const {
  return StoreRecordOf(storeId) != nullptr;
}

std::wstring CStoreModel::StoreName(const std::string& storeId) const {
  const StoreRecord* s = StoreRecordOf(storeId);
  return s ? s->name : L"";
}

std::string CStoreModel::RootOf(const std::string& storeId) const {
  const StoreRecord* s = StoreRecordOf(storeId);
  return s ? s->root : "";
}

std::string CStoreModel::SubtreeOf(const std::string& storeId) const {
  const StoreRecord* s = StoreRecordOf(storeId);
  return s ? s->subtree : "";
}

std::string CStoreModel::InboxOf(const std::string& storeId) const {
  const StoreRecord* s = StoreRecordOf(storeId);
  return s ? s->inbox : "";
}

// An unknown or empty folder id counts as the first store (kStoreId).
std::string CStoreModel::StoreOf(const std::string& folderId) {
  const FolderRecord* f = FindFolder(folderId);
  return f ? f->store : kStoreId;
}

void CStoreModel::AddMessage(const std::shared_ptr<MessageRecord>& record,
                             const std::wstring& folder, const std::string& store) {
  // The folder is resolved before taking lock_, because ChildFolder locks lock_ itself and
  // std::mutex is not recursive.
  bool made = false;
  record->folderId =
      folder.empty() ? InboxOf(store) : ChildFolder(SubtreeOf(store), folder, true, &made);
  std::lock_guard<std::mutex> lock(lock_);
  // The model does not own messages. Expired weak entries are pruned on each add, so the list
  // tracks only live records.
  messages_.erase(std::remove_if(messages_.begin(), messages_.end(),
                                 [](const std::weak_ptr<MessageRecord>& m) { return m.expired(); }),
                  messages_.end());
  messages_.push_back(record);
}

std::shared_ptr<MessageRecord> CStoreModel::FindMessage(const std::string& entryId) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& weak : messages_) {
    auto record = weak.lock();
    if (!record) continue;
    // The first call sizes the UTF-8 form including its terminator, so n - 1 bytes are kept. For
    // example, L"abc" gives n = 4 and a 3-byte id.
    int n = WideCharToMultiByte(CP_UTF8, 0, record->entryId.c_str(), -1, nullptr, 0, nullptr,
                                nullptr);
    std::string id(n > 1 ? n - 1 : 0, '\0');
    if (n > 1)
      WideCharToMultiByte(CP_UTF8, 0, record->entryId.c_str(), -1, &id[0], n, nullptr, nullptr);
    if (id == entryId) return record;
  }
  return nullptr;
}

const FolderRecord* CStoreModel::FindFolder(const std::string& entryId) {
  std::lock_guard<std::mutex> lock(lock_);
  for (const FolderRecord& f : folders_)
    if (f.entryId == entryId) return &f;  // folders are never removed
  return nullptr;
}

// Returns copies of direct children only, so callers iterate without holding the lock.
std::vector<FolderRecord> CStoreModel::Children(const std::string& parentId) {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<FolderRecord> children;
  for (const FolderRecord& f : folders_)
    if (f.parentId == parentId) children.push_back(f);
  return children;
}

// Strong references are taken under the lock, so the returned messages stay alive while the caller
// uses them.
std::vector<std::shared_ptr<MessageRecord>> CStoreModel::Contents(const std::string& folderId) {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::shared_ptr<MessageRecord>> contents;
  for (const auto& weak : messages_)
    if (auto record = weak.lock())
      if (record->folderId == folderId) contents.push_back(record);
  return contents;
}

// One pass both looks for a child of that name, ignoring case, and notes the parent's store, so a
// new folder gets that store's prefix. An unknown parent means kStoreId.
std::string CStoreModel::ChildFolder(const std::string& parentId, const std::wstring& name,
                                     bool create, bool* made) {
  *made = false;
  std::lock_guard<std::mutex> lock(lock_);
  std::string store = kStoreId;
  for (const FolderRecord& f : folders_) {
    if (f.parentId == parentId && UpperKey(f.name) == UpperKey(name)) return f.entryId;
    if (f.entryId == parentId) store = f.store;
  }
  // Lookup only: an empty id means no such child, and made stays false.
  if (!create) return {};
  *made = true;
  return NewFolder(store, parentId, name);
}

std::wstring CStoreModel::FolderName(const std::string& entryId) {
  const FolderRecord* f = FindFolder(entryId);
  return f ? f->name : L"(no folder)";
}

// Folders of the first store are named alone; others get " of store " and their store's display
// name appended.
std::wstring CStoreModel::Where(const std::string& folderId) {
  const FolderRecord* f = FindFolder(folderId);
  if (!f) return L"(no folder)";
  if (f->store == kStoreId) return f->name;
  return f->name + L" of store " + StoreName(f->store);
}

// A compare-and-set under the lock: the record moves only if it is still in from, which is how
// CopyMessages limits moves to its own folder.
bool CStoreModel::Move(MessageRecord& record, const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(lock_);
  if (record.folderId != from) return false;
  record.folderId = to;
  return true;
}

bool CStoreModel::SetFault(const std::string& name, const std::wstring& folder, bool on) {
  std::lock_guard<std::mutex> lock(lock_);
  StoreFaults& f = faults_;
  // "all" only clears every fault; "all" with on set falls through to false, as any unknown name
  // does.
  if (name == "all" && !on) f = StoreFaults();
  else if (name == "logon") f.logon = on;
  else if (name == "stores-table") f.storesTable = on;
  else if (name == "no-default-store") f.noDefaultStore = on;
  else if (name == "open-store") f.openStore = on;
  else if (name == "subtree-id") f.subtreeId = on;
  else if (name == "open-subtree") f.openSubtree = on;
  else if (name == "hierarchy-table") f.hierarchyTable = on;
  else if (name == "create-folder") f.createFolder = on;
  else if (name == "receive-folder") f.receiveFolder = on;
  else if (name == "move") f.move = on;
  else if (name == "no-cache") f.noCache = on;
  else if (name == "no-native-body") f.noNativeBody = on;
  else if (name == "open-folder" && on && !folder.empty()) f.openFolder.push_back(folder);
  else if (name == "open-folder" && !on) f.openFolder.clear();
  else return false;
  return true;
}

void CStoreModel::SetJunkFolder(const std::string& entryId) {
  // StoreOf runs before locking because it reaches FindFolder, which takes lock_.
  std::string store = StoreOf(entryId);
  std::lock_guard<std::mutex> lock(lock_);
  for (StoreRecord& s : stores_)
    if (s.id == store) s.junk = entryId;
}

std::string CStoreModel::JunkFolder(const std::string& storeId) {
  std::lock_guard<std::mutex> lock(lock_);
  const StoreRecord* s = StoreRecordOf(storeId);
  return s ? s->junk : "";
}

// Returns a copy taken under the lock, so callers test one consistent set of faults.
StoreFaults CStoreModel::Faults() {
  std::lock_guard<std::mutex> lock(lock_);
  return faults_;
}

bool CStoreModel::FolderFails(const std::string& entryId) {
  StoreFaults f = Faults();
  // The subtree fault applies to the subtree of whichever store the folder is in.
  if (f.openSubtree && entryId == SubtreeOf(StoreOf(entryId))) return true;
  if (f.openFolder.empty()) return false;
  const FolderRecord* folder = FindFolder(entryId);
  if (!folder) return false;
  // Listed names match the folder's display name ignoring case, in either store.
  for (const std::wstring& name : f.openFolder)
    if (UpperKey(name) == UpperKey(folder->name)) return true;
  return false;
}

// ---- the message store ----
bool CMsgStore::Computed(ULONG id, Prop* out) {
  // Returning false means the store provides no value for that id.
  switch (id) {
    case PROP_ID(PR_ENTRYID): *out = MakeBinary(PR_ENTRYID, storeId_); return true;
    case PROP_ID(PR_IPM_SUBTREE_ENTRYID):
      // With the subtree-id fault on, the property is simply absent.
      if (Store().Faults().subtreeId) return false;
      *out = MakeBinary(PR_IPM_SUBTREE_ENTRYID, Store().SubtreeOf(storeId_));
      return true;
    case PROP_ID(PR_DISPLAY_NAME_W):
      *out = MakeText(PR_DISPLAY_NAME_W, Store().StoreName(storeId_));
      return true;
    case PROP_ID(PR_DEFAULT_STORE):
      *out = MakeNumber(PR_DEFAULT_STORE, storeId_ == CStoreModel::kStoreId);
      return true;
    case PROP_ID(PR_STORE_SUPPORT_MASK):
      *out = MakeNumber(PR_STORE_SUPPORT_MASK, 0x00040D19);
      return true;
    default: return false;
  }
}

// Shared by stores, folders and sessions. An empty storeId lets an id from any store open;
// otherwise ids of another store are refused.
HRESULT CMsgStore::OpenById(const std::string& entryId, ULONG flags, ULONG* type,
                            LPUNKNOWN* out, const std::string& storeId) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  // Offline, the server's copy cannot be reached.
  constexpr ULONG kNoCache = 0x200;  // MAPI_NO_CACHE, which mingw's headers lack
  // A no-cache open fails only while the no-cache fault is on; otherwise the flag is ignored.
  if ((flags & kNoCache) && Store().Faults().noCache) return MAPI_E_NETWORK_ERROR;
  // Folder ids are tried before message ids.
  const FolderRecord* folder = Store().FindFolder(entryId);
  // A store's provider opens only its own entry ids.
  if (folder && !storeId.empty() && folder->store != storeId) return MAPI_E_INVALID_ENTRYID;
  if (folder) {
    if (Store().FolderFails(entryId)) return MAPI_E_CALL_FAILED;
    if (type) *type = MAPI_FOLDER;
    // The store's folders all take changes: the best access is writing.
    bool writable = (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
    *out = static_cast<IMAPIFolder*>(new CFolder(entryId, writable));
    return S_OK;
  }
  if (auto record = Store().FindMessage(entryId)) {
    // A message belongs to the store of the folder it is in.
    if (!storeId.empty() && Store().StoreOf(record->folderId) != storeId)
      return MAPI_E_INVALID_ENTRYID;
    bool writable = false;
    // MAPI_MODIFY fails outright on a read-only store, while MAPI_BEST_ACCESS quietly opens it
    // read-only. Both follow the supportMask set by StandinSetMessageOptions.
    if (flags & MAPI_MODIFY) {
      if (StoreIsReadOnly(record->supportMask)) return MAPI_E_NO_ACCESS;
      writable = true;
    } else if (flags & MAPI_BEST_ACCESS) {
      writable = !StoreIsReadOnly(record->supportMask);
    }
    if (type) *type = MAPI_MESSAGE;
    *out = static_cast<IMessage*>(new CMessage(record, writable));
    return S_OK;
  }
  return MAPI_E_NOT_FOUND;
}

// A provided id opens only within this store.
HRESULT CMsgStore::OpenEntry(ULONG size, LPENTRYID entryId, LPCIID, ULONG flags, ULONG* type,
                             LPUNKNOWN* out) noexcept {
  // No entry id: the store's root folder.
  return OpenById(entryId ? IdOf(size, entryId) : Store().RootOf(storeId_), flags, type, out,
                  storeId_);
}

// The Inbox receives every class. The explicit class, when asked for, is
// a buffer of its own, freed by the caller as the entry id is: "", the
// default class the Inbox is set for.
HRESULT CMsgStore::GetReceiveFolder(LPTSTR, ULONG flags, ULONG* size, LPENTRYID* entryId,
                                    LPTSTR* explicitClass) noexcept {
  // Every output is cleared first, so a failure leaves nothing for the caller to free.
  if (!size || !entryId) return MAPI_E_INVALID_PARAMETER;
  *size = 0;
  *entryId = nullptr;
  if (explicitClass) *explicitClass = nullptr;
  if (Store().Faults().receiveFolder) return MAPI_E_CALL_FAILED;
  const std::string id = Store().InboxOf(storeId_);
  void* mem = nullptr;
  // The entry id buffer holds the raw id bytes with no terminator; *size gives their count.
  if (AllocateBuffer(static_cast<ULONG>(id.size()), &mem) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
  std::memcpy(mem, id.data(), id.size());
  if (explicitClass) {
    void* text = nullptr;
    // If the class buffer cannot be allocated, the entry id buffer is freed first so nothing
    // leaks.
    if (AllocateBuffer(sizeof(wchar_t), &text) != S_OK) {
      FreeBuffer(mem);
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // Zeroed: an empty text in either width.
    *explicitClass = static_cast<LPTSTR>(text);
  }
  *size = static_cast<ULONG>(id.size());
  *entryId = static_cast<LPENTRYID>(mem);
  return S_OK;
}

HRESULT CMsgStore::Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CMsgStore::Unadvise(ULONG) noexcept { return MAPI_E_NO_SUPPORT; }
// Ids are equal when their bytes match; the result is 1 or 0.
HRESULT CMsgStore::CompareEntryIDs(ULONG sizeA, LPENTRYID a, ULONG sizeB, LPENTRYID b, ULONG,
                                   ULONG* result) noexcept {
  if (!result) return MAPI_E_INVALID_PARAMETER;
  *result = IdOf(sizeA, a) == IdOf(sizeB, b);
  return S_OK;
}
HRESULT CMsgStore::SetReceiveFolder(LPTSTR, ULONG, ULONG, LPENTRYID) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CMsgStore::GetReceiveFolderTable(ULONG, LPMAPITABLE*) noexcept { return MAPI_E_NO_SUPPORT; }
// Logging off a store succeeds and changes nothing.
HRESULT CMsgStore::StoreLogoff(ULONG*) noexcept { return S_OK; }
HRESULT CMsgStore::AbortSubmit(ULONG, LPENTRYID, ULONG) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CMsgStore::GetOutgoingQueue(ULONG, LPMAPITABLE*) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CMsgStore::SetLockState(LPMESSAGE, ULONG) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CMsgStore::FinishedMsg(ULONG, ULONG, LPENTRYID) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CMsgStore::NotifyNewMail(LPNOTIFICATION) noexcept { return MAPI_E_NO_SUPPORT; }

// ---- folders ----
void* CFolder::QueryOther(REFIID iid) noexcept {
  // Adds IMAPIContainer to what the base class answers, so a container query on a folder succeeds.
  if (IsEqualIID(iid, IID_IMAPIContainer)) return static_cast<IMAPIContainer*>(this);
  return CMapiProp<IMAPIFolder>::QueryOther(iid);
}

bool CFolder::Computed(ULONG id, Prop* out) {
  // Values are rebuilt from the model on each call; a folder missing from the model provides
  // nothing.
  const FolderRecord* f = Store().FindFolder(entryId_);
  if (!f) return false;
  switch (id) {
    case PROP_ID(PR_ENTRYID): *out = MakeBinary(PR_ENTRYID, f->entryId); return true;
    case PROP_ID(PR_PARENT_ENTRYID):
      // The root folder has an empty parent, so it has no parent entry id.
      if (f->parentId.empty()) return false;
      *out = MakeBinary(PR_PARENT_ENTRYID, f->parentId);
      return true;
    case PROP_ID(PR_DISPLAY_NAME_W): *out = MakeText(PR_DISPLAY_NAME_W, f->name); return true;
    case PROP_ID(PR_STORE_ENTRYID): *out = MakeBinary(PR_STORE_ENTRYID, f->store); return true;
    case PROP_ID(PR_FOLDER_TYPE): *out = MakeNumber(PR_FOLDER_TYPE, FOLDER_GENERIC); return true;
    case PROP_ID(kAdditionalRenEntryIdsTag): {
      // On the Inbox and the root folder: conflicts, sync issues, local
      // failures, server failures (none here), then the junk folder.
      std::string junk = Store().JunkFolder(f->store);
      // Provided only on a store's Inbox and root, and only once that store has a junk folder. The
      // junk id is the fifth of five values.
      if (junk.empty() ||
          (entryId_ != Store().InboxOf(f->store) && entryId_ != Store().RootOf(f->store)))
        return false;
      out->tag = kAdditionalRenEntryIdsTag;
      out->values = {"", "", "", "", junk};
      return true;
    }
    default: return false;
  }
}

HRESULT CFolder::GetContentsTable(ULONG, LPMAPITABLE* table) noexcept {
  if (!table) return MAPI_E_INVALID_PARAMETER;
  std::vector<std::vector<Prop>> rows;
  // Rows are a snapshot built now. The entry id is the UTF-8 form of the record's wide id, and the
  // subject comes from saved props only, so a row without a saved subject has one column.
  for (const auto& record : Store().Contents(entryId_)) {
    std::string id;
    int n = WideCharToMultiByte(CP_UTF8, 0, record->entryId.c_str(), -1, nullptr, 0, nullptr, nullptr);
    id.assign(n > 1 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, record->entryId.c_str(), -1, &id[0], n, nullptr, nullptr);
    std::vector<Prop> row = {MakeBinary(PR_ENTRYID, id)};
    if (const Prop* subject = FindProp(record->saved.props, PROP_ID(PR_SUBJECT_W))) row.push_back(*subject);
    rows.push_back(std::move(row));
  }
  *table = new CTable(std::move(rows), {PR_ENTRYID, PR_SUBJECT_W});
  return S_OK;
}

HRESULT CFolder::GetHierarchyTable(ULONG, LPMAPITABLE* table) noexcept {
  if (!table) return MAPI_E_INVALID_PARAMETER;
  *table = nullptr;
  // The table lists only this folder's direct children, in creation order.
  if (Store().Faults().hierarchyTable) return MAPI_E_CALL_FAILED;
  std::vector<std::vector<Prop>> rows;
  for (const FolderRecord& f : Store().Children(entryId_))
    rows.push_back({MakeBinary(PR_ENTRYID, f.entryId), MakeText(PR_DISPLAY_NAME_W, f.name)});
  *table = new CTable(std::move(rows), {PR_DISPLAY_NAME_W, PR_ENTRYID});
  return S_OK;
}

// A null entry id reopens this folder itself; any id is opened only within this folder's store.
HRESULT CFolder::OpenEntry(ULONG size, LPENTRYID entryId, LPCIID, ULONG flags, ULONG* type,
                           LPUNKNOWN* out) noexcept {
  // A folder opens what its own store holds.
  return CMsgStore::OpenById(entryId ? IdOf(size, entryId) : entryId_, flags, type, out,
                             Store().StoreOf(entryId_));
}

HRESULT CFolder::CopyMessages(LPENTRYLIST list, LPCIID, LPVOID destination, ULONG,
                              LPMAPIPROGRESS, ULONG flags) noexcept {
  if (!list || !destination) return MAPI_E_INVALID_PARAMETER;
  // The destination is a folder of this store or of the other one (an
  // IMAPIFolder of ours): a move may cross stores, as MAPI's may.
  auto* target = dynamic_cast<CFolder*>(static_cast<IMAPIFolder*>(destination));
  // A destination that is not one of this library's folders is rejected.
  if (!target) return MAPI_E_INVALID_PARAMETER;
  // Only MESSAGE_MOVE is supported; a plain copy is refused.
  if (!(flags & MESSAGE_MOVE)) return MAPI_E_NO_SUPPORT;  // only moves are kept
  // A move takes the message out of this folder and puts it into the other.
  if (!writable_ || !target->CanChange()) return MAPI_E_NO_ACCESS;
  if (Store().Faults().move) return MAPI_E_CALL_FAILED;
  bool missing = false;
  // Every entry is tried. One that is missing or not in this folder only marks the result partial.
  // For example, three ids with one elsewhere move two and return MAPI_W_PARTIAL_COMPLETION.
  for (ULONG i = 0; i < list->cValues; ++i) {
    auto record = Store().FindMessage(IdOf(list->lpbin[i].cb, reinterpret_cast<LPENTRYID>(list->lpbin[i].lpb)));
    // Only what is in this folder moves (a message elsewhere is not found here).
    if (!record || !Store().Move(*record, entryId_, target->EntryId())) missing = true;
  }
  return missing ? MAPI_W_PARTIAL_COMPLETION : S_OK;
}

HRESULT CFolder::CreateFolder(ULONG type, LPTSTR name, LPTSTR, LPCIID, ULONG flags,
                              LPMAPIFOLDER* folder) noexcept {
  if (!name || !folder) return MAPI_E_INVALID_PARAMETER;
  *folder = nullptr;
  if (type != FOLDER_GENERIC) return MAPI_E_NO_SUPPORT;  // no search folders here
  std::wstring wide;
  // MAPI_UNICODE decides the name's width. A narrow name is converted from the ANSI code page,
  // keeping n - 1 characters without the terminator.
  if (flags & MAPI_UNICODE) {
    wide = reinterpret_cast<const wchar_t*>(name);
  } else {
    const char* narrow = reinterpret_cast<const char*>(name);
    int n = MultiByteToWideChar(CP_ACP, 0, narrow, -1, nullptr, 0);
    wide.assign(n > 1 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_ACP, 0, narrow, -1, &wide[0], n);
  }
  // An empty name is rejected only after conversion, so an empty narrow or wide name fails alike.
  if (wide.empty()) return MAPI_E_INVALID_PARAMETER;
  if (!writable_) return MAPI_E_NO_ACCESS;
  if (Store().Faults().createFolder) return MAPI_E_CALL_FAILED;
  bool made = false;
  // Lookup without creating, to tell a new name from one already used.
  std::string existing = Store().ChildFolder(entryId_, wide, false, &made);
  // An existing name is a collision unless OPEN_IF_EXISTS asks for the existing folder.
  if (!existing.empty() && !(flags & OPEN_IF_EXISTS)) return MAPI_E_COLLISION;
  // An existing folder named by the open-folder fault fails as opening it would.
  if (!existing.empty() && Store().FolderFails(existing)) return MAPI_E_CALL_FAILED;
  // The folder returned, new or existing, is always writable.
  std::string id = existing.empty() ? Store().ChildFolder(entryId_, wide, true, &made) : existing;
  *folder = new CFolder(id, true);
  return S_OK;
}

HRESULT CFolder::SetSearchCriteria(LPSRestriction, LPENTRYLIST, ULONG) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CFolder::GetSearchCriteria(ULONG, LPSRestriction*, LPENTRYLIST*, ULONG*) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CFolder::CreateMessage(LPCIID, ULONG, LPMESSAGE*) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CFolder::DeleteMessages(LPENTRYLIST, ULONG, LPMAPIPROGRESS, ULONG) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CFolder::CopyFolder(ULONG, LPENTRYID, LPCIID, LPVOID, LPTSTR, ULONG, LPMAPIPROGRESS,
                            ULONG) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CFolder::DeleteFolder(ULONG, LPENTRYID, ULONG, LPMAPIPROGRESS, ULONG) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CFolder::SetReadFlags(LPENTRYLIST, ULONG, LPMAPIPROGRESS, ULONG) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CFolder::GetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG*) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CFolder::SetMessageStatus(ULONG, LPENTRYID, ULONG, ULONG, ULONG*) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CFolder::SaveContentsSort(LPSSortOrderSet, ULONG) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CFolder::EmptyFolder(ULONG, LPMAPIPROGRESS, ULONG) noexcept { return MAPI_E_NO_SUPPORT; }

// ---- sessions ----
CSession::CSession(Kind kind) : kind_(kind) {
  // Every session except kClients adds to logons.
  if (kind_ != Kind::kClients) ++Store().logons;
}

HRESULT CSession::GetLastError(HRESULT, ULONG, LPMAPIERROR*) noexcept { return MAPI_E_NO_SUPPORT; }

HRESULT CSession::GetMsgStoresTable(ULONG, LPMAPITABLE* table) noexcept {
  if (!table) return MAPI_E_INVALID_PARAMETER;
  *table = nullptr;
  // After Logoff, every session call fails with MAPI_E_END_OF_SESSION.
  if (loggedOff_) return MAPI_E_END_OF_SESSION;
  StoreFaults faults = Store().Faults();
  if (faults.storesTable) return MAPI_E_CALL_FAILED;
  // A session on another profile sees one default store. OpenMsgStore and OpenEntry refuse
  // everything for such a session.
  if (!ClientsProfile()) {
    std::vector<std::vector<Prop>> rows = {
        {MakeText(PR_DISPLAY_NAME_W, L"Mailbox - Other Profile"),
         MakeBinary(PR_ENTRYID, CStoreModel::kOtherProfileStoreId), MakeNumber(PR_DEFAULT_STORE, 1)}};
    *table = new CTable(std::move(rows), {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_DEFAULT_STORE});
    return S_OK;
  }
  // The archive first: a reader looks for the default store row by row.
  std::vector<std::vector<Prop>> rows = {
      {MakeText(PR_DISPLAY_NAME_W, L"Online Archive"),
       MakeBinary(PR_ENTRYID, CStoreModel::kArchiveStoreId), MakeNumber(PR_DEFAULT_STORE, 0)},
      {MakeText(PR_DISPLAY_NAME_W, L"Personal Folders"),
       MakeBinary(PR_ENTRYID, CStoreModel::kStoreId),
       MakeNumber(PR_DEFAULT_STORE, faults.noDefaultStore ? 0 : 1)},
      {MakeText(PR_DISPLAY_NAME_W, CStoreModel::kSecondStoreName),
       MakeBinary(PR_ENTRYID, CStoreModel::kSecondStoreId), MakeNumber(PR_DEFAULT_STORE, 0)}};
  *table = new CTable(std::move(rows), {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_DEFAULT_STORE});
  return S_OK;
}

HRESULT CSession::OpenMsgStore(ULONG_PTR, ULONG size, LPENTRYID entryId, LPCIID, ULONG,
                               LPMDB* store) noexcept {
  if (!store) return MAPI_E_INVALID_PARAMETER;
  *store = nullptr;
  if (loggedOff_) return MAPI_E_END_OF_SESSION;
  // Only the mail client's profile reaches the store kept here.
  std::string id = IdOf(size, entryId);
  // Only a session on the mail client's profile, asking for a store the model has, gets a store.
  if (!ClientsProfile() || !Store().IsStore(id)) return MAPI_E_NOT_FOUND;
  if (Store().Faults().openStore) return MAPI_E_CALL_FAILED;
  *store = new CMsgStore(id);
  return S_OK;
}

HRESULT CSession::OpenEntry(ULONG size, LPENTRYID entryId, LPCIID, ULONG flags, ULONG* type,
                            LPUNKNOWN* out) noexcept {
  if (loggedOff_) return MAPI_E_END_OF_SESSION;
  if (!ClientsProfile()) return MAPI_E_NOT_FOUND;
  // No store restriction: a session opens folders or messages of any store.
  return CMsgStore::OpenById(IdOf(size, entryId), flags, type, out);
}

HRESULT CSession::Logoff(ULONG_PTR, ULONG, ULONG) noexcept {
  // Only the first Logoff counts, in clientSessionLogoffs for a kClients session and in logoffs
  // otherwise.
  if (!loggedOff_) ++(kind_ == Kind::kClients ? Store().clientSessionLogoffs : Store().logoffs);
  loggedOff_ = true;
  return S_OK;
}

HRESULT CSession::OpenAddressBook(ULONG_PTR, LPCIID, ULONG, LPADRBOOK*) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CSession::OpenProfileSection(LPMAPIUID, LPCIID, ULONG, LPPROFSECT*) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CSession::GetStatusTable(ULONG, LPMAPITABLE*) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CSession::CompareEntryIDs(ULONG sizeA, LPENTRYID a, ULONG sizeB, LPENTRYID b, ULONG,
                                  ULONG* result) noexcept {
  // Same byte comparison of ids as CMsgStore::CompareEntryIDs.
  if (!result) return MAPI_E_INVALID_PARAMETER;
  *result = IdOf(sizeA, a) == IdOf(sizeB, b);
  return S_OK;
}
HRESULT CSession::Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG*) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CSession::Unadvise(ULONG) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CSession::MessageOptions(ULONG_PTR, ULONG, LPTSTR, LPMESSAGE) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CSession::QueryDefaultMessageOpt(LPTSTR, ULONG, ULONG*, LPSPropValue*) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CSession::EnumAdrTypes(ULONG, ULONG*, LPTSTR**) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CSession::QueryIdentity(ULONG*, LPENTRYID*) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CSession::SetDefaultStore(ULONG, ULONG, LPENTRYID) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CSession::AdminServices(ULONG, LPSERVICEADMIN*) noexcept { return MAPI_E_NO_SUPPORT; }
HRESULT CSession::ShowForm(ULONG_PTR, LPMDB, LPMAPIFOLDER, LPCIID, ULONG, LPMESSAGE, ULONG, ULONG,
                           ULONG, ULONG, LPSTR) noexcept {
  return MAPI_E_NO_SUPPORT;
}
HRESULT CSession::PrepareForm(LPCIID, LPMESSAGE, ULONG*) noexcept { return MAPI_E_NO_SUPPORT; }

}  // namespace mapi
}  // namespace tarvixstandin
