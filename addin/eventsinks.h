// The add-in's event sinks. Four are driven by one table: each is a
// dispatch object that Outlook's connection point knows by the event
// interface, and that hands the one event of its entry to its handler.
// Each explorer window has a sink of its own (CExplorerSink), which tells
// its handlers which explorer the event came from.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "foundation/comobject.h"

namespace mapilib {

class CConnect;

extern const IID IID_OutlookApplication;        // _Application
// ApplicationEvents_11: the one application interface with NewMailEx and
// ItemLoad as well as ItemSend.
extern const IID IID_OutlookApplicationEvents;
extern const IID IID_OutlookExplorerEvents;     // ExplorerEvents
extern const IID IID_OutlookExplorersEvents;    // ExplorersEvents (Application.Explorers)

enum SinkIndex { kSinkItemSend, kSinkNewMailEx, kSinkItemLoad, kSinkNewExplorer, kSinkCount };

struct SinkEntry {
  int sink;  // the sink identifier, 1 to 4
  const IID* events;
  DISPID dispid;
  // The handler; it receives the event's arguments as Outlook sent them.
  void (CConnect::*handler)(DISPPARAMS* params);
};

// The table: sinks 1 to 3 on the application, 4 on its explorers
// collection.
extern const SinkEntry kSinkTable[kSinkCount];
// The entry of the sinks on folders' Items: ItemChange.
extern const IID IID_OutlookItemsEvents;
extern const SinkEntry kItemChangeEntry;

// What every sink answers besides its events: no type information and no
// names (Outlook calls events by DISPID only).
class CDispatchSink : public tarvixlib::CComObject<IDispatch> {
public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) noexcept override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) noexcept override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID,
                                          DISPID* ids) noexcept override;
};

class CEventSink final : public CDispatchSink {
public:
  CEventSink(CConnect* owner, const SinkEntry& entry) : owner_(owner), entry_(entry) {}
  // The add-in object went away: later events find no handler.
  void Orphan() noexcept { owner_ = nullptr; }

  // The entry's event goes to its handler; any other member is ignored.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) noexcept override;

protected:
  // Outlook asks for the event interface itself.
  void* QueryOther(REFIID iid) noexcept override;

private:
  CConnect* owner_;
  const SinkEntry& entry_;
};

// The sink of one explorer window: SelectionChange and Close of that
// explorer go to their handlers with the explorer.
class CExplorerSink final : public CDispatchSink {
public:
  static constexpr DISPID kSelectionChange = 0xF007;
  static constexpr DISPID kClose = 0xF008;

  CExplorerSink(CConnect* owner, IDispatch* explorer) : owner_(owner), explorer_(explorer) {}
  void Orphan() noexcept { owner_ = nullptr; }

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) noexcept override;

protected:
  void* QueryOther(REFIID iid) noexcept override;

private:
  CConnect* owner_;
  IDispatch* explorer_;  // the add-in's watch of it holds the reference
};

}  // namespace mapilib
