/*
 * Gives Outlook's event interface ids, the table that ties each sink to one event DISPID and a
 * CConnect handler, and how the sinks answer calls. Outlook's connection point calls Invoke.
 * CEventSink checks the DISPID against its entry and passes the arguments on to the owner's
 * handler. CExplorerSink passes SelectionChange and Close on, together with its explorer. Both
 * keep the owner alive while a handler runs, catch every exception, and do nothing once orphaned.
 */
#include "addin/eventsinks.h"

#include "addin/connect.h"
#include "addin/outlookids.h"

namespace mapilib {

const IID IID_OutlookApplication = outlookids::kApplication;
const IID IID_OutlookApplicationEvents = outlookids::kApplicationEvents11;
const IID IID_OutlookExplorerEvents = outlookids::kExplorerEvents;
const IID IID_OutlookExplorersEvents = outlookids::kExplorersEvents;
const IID IID_OutlookItemsEvents = outlookids::kItemsEvents;

// The order must follow SinkIndex, because CConnect::Advise(index) takes the events IID from
// kSinkTable[index] and uses sinks_[index]. For example, kSinkNewMailEx is 1, so it selects the
// 0xFAB5 entry.
const SinkEntry kSinkTable[kSinkCount] = {
    {1, &IID_OutlookApplicationEvents, 0xF002, &CConnect::OnItemSend},
    {2, &IID_OutlookApplicationEvents, 0xFAB5, &CConnect::OnNewMailEx},
    {3, &IID_OutlookApplicationEvents, 0xFBA7, &CConnect::OnItemLoad},
    {4, &IID_OutlookExplorersEvents, 0xF001, &CConnect::OnNewExplorer},
};

// This entry uses 0xF002 like ItemSend, but on the Items interface. WaitsForContent builds each
// folder watch's sink from this entry.
const SinkEntry kItemChangeEntry = {5, &IID_OutlookItemsEvents, 0xF002, &CConnect::OnItemChange};

HRESULT CDispatchSink::GetTypeInfoCount(UINT* count) noexcept {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT CDispatchSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) noexcept {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT CDispatchSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID* ids) noexcept {
  if (ids) *ids = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

HRESULT CEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                           EXCEPINFO*, UINT*) noexcept {
  // Calls for other DISPIDs, and any call after Orphan, still return S_OK. The event is dropped,
  // and Outlook's call does not fail.
  if (id != entry_.dispid || !owner_) return S_OK;
  // Keep the add-in object alive while its handler runs: a nested event
  // may disconnect it.
  tarvixlib::CComPtr<IUnknown> hold(static_cast<IConnect*>(owner_));
  try {
    (owner_->*entry_.handler)(params);
  } catch (...) {
    // A handler's failure (out of memory, say) never reaches Outlook.
  }
  return S_OK;
}

void* CEventSink::QueryOther(REFIID iid) noexcept {
  // Advise needs the sink to answer for the event interface it is advised on.
  return IsEqualIID(iid, *entry_.events) ? static_cast<IDispatch*>(this) : nullptr;
}

HRESULT CExplorerSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                              UINT*) noexcept {
  if ((id != kSelectionChange && id != kClose) || !owner_) return S_OK;
  tarvixlib::CComPtr<IUnknown> hold(static_cast<IConnect*>(owner_));
  // The close handler lets go of this sink: keep it while it runs.
  tarvixlib::CComPtr<IDispatch> self(static_cast<IDispatch*>(this));
  try {
    if (id == kSelectionChange)
      owner_->OnExplorerSelectionChange(explorer_);
    else
      owner_->OnExplorerClose(explorer_);
  } catch (...) {
    // A handler's failure never reaches Outlook.
  }
  return S_OK;
}

void* CExplorerSink::QueryOther(REFIID iid) noexcept {
  return IsEqualIID(iid, IID_OutlookExplorerEvents) ? static_cast<IDispatch*>(this) : nullptr;
}

}  // namespace mapilib
