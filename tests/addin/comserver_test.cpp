// norvella_x64.dll as a client sees it, loaded by path: the four exports by
// their plain names, the cached class factory, aggregation, LockServer and
// DllCanUnloadNow, the embedded type library and the version resource.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <vector>
#include <ocidl.h>
#include <olectl.h>

#include <string>

#include "addin/norvella.h"
#include "foundation/comobject.h"
#include "foundation/comptr.h"
#include "foundation/winhandles.h"

namespace mapilib {
namespace {

using tarvixlib::CComObject;
using tarvixlib::CComObjectMake;
using tarvixlib::CComPtr;
using tarvixlib::CUniqueModule;

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using NoArgsFn = HRESULT(STDAPICALLTYPE*)();

// An application object: only its reference count matters here.
class CFakeApplication final : public CComObject<IDispatch> {
public:
  // Reports no type information, and the other IDispatch members refuse with E_NOTIMPL, so the
  // object does nothing but count references; the inactive-add-in test reads that count before and
  // after the add-in sees it.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) noexcept override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) noexcept override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) noexcept override {
    return E_NOTIMPL;
  }
};

// An outer object that aggregates the add-in: it answers IUnknown and
// IPersist itself and hands every other interface to the inner unknown.
class COuter final : public CComObject<IPersist> {
public:
  CComPtr<IUnknown> inner;

  // IUnknown and IPersist go to the base, so the identity the add-in's interfaces hand back is the
  // outer's; any other request is forwarded to the inner unknown, or fails with E_NOINTERFACE
  // while `inner` is still empty, after *result has been cleared.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** result) noexcept override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPersist))
      return CComObject::QueryInterface(iid, result);
    if (!result) return E_POINTER;
    *result = nullptr;
    return inner ? inner->QueryInterface(iid, result) : E_NOINTERFACE;
  }
  // IPersist only has to be reachable; the aggregation test asks for it through an add-in
  // interface to show that the add-in's QueryInterface delegates to this object.
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID*) noexcept override { return E_NOTIMPL; }
};

class AddinServerTest : public ::testing::Test {
protected:
  // Loads the DLL by its path and resolves the two exports the fixture needs; a failed ASSERT here
  // ends setup before the class factory is fetched.
  void SetUp() override {
    library_ = CUniqueModule(LoadLibraryW(NORVELLA_DLL_PATH));
    ASSERT_TRUE(library_) << "LoadLibrary error " << GetLastError();
    getClassObject_ = Proc<GetClassObjectFn>("DllGetClassObject");
    canUnloadNow_ = Proc<NoArgsFn>("DllCanUnloadNow");
    ASSERT_NE(getClassObject_, nullptr);
    ASSERT_NE(canUnloadNow_, nullptr);
    // The factory stays held for the whole test, so the cached-class-object test can compare a
    // second request's pointer against it.
    ASSERT_EQ(getClassObject_(CLSID_Connect, IID_IClassFactory, factory_.OutVoid()), S_OK);
  }
  // Releases the factory first, then requires DllCanUnloadNow to report S_OK: every object and
  // every LockServer lock a test made must be gone by now.
  void TearDown() override {
    factory_.Reset();
    EXPECT_EQ(canUnloadNow_(), S_OK) << "a test left an object of the library alive";
  }
  // Resolves an export by its plain name and casts it to the function type Fn.
  template <typename Fn>
  Fn Proc(const char* name) {
    return tarvixlib::ModuleTraits::Proc<Fn>(library_.Get(), name);
  }

  CUniqueModule library_;
  GetClassObjectFn getClassObject_ = nullptr;
  NoArgsFn canUnloadNow_ = nullptr;
  CComPtr<IClassFactory> factory_;
};

// A 32-bit stdcall name is decorated with the argument bytes (three 4-byte arguments give "@12");
// only the undecorated names may be exported.
TEST_F(AddinServerTest, ExportsTheFourEntryPointsUndecorated) {
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                           "DllUnregisterServer"}) {
    EXPECT_NE(GetProcAddress(library_.Get(), name), nullptr) << name;
  }
  EXPECT_EQ(GetProcAddress(library_.Get(), "DllGetClassObject@12"), nullptr);
}

// IID_IConnect passed as a class id shows that only CLSID_Connect gets a class object; asking
// again must return the very pointer the fixture holds, IUnknown is accepted, IDispatch is
// refused, and a null out pointer gives E_POINTER.
TEST_F(AddinServerTest, ClassObjectOnlyForConnectAndCached) {
  CComPtr<IUnknown> other;
  EXPECT_EQ(getClassObject_(IID_IConnect, IID_IClassFactory, other.OutVoid()),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_FALSE(other);
  CComPtr<IClassFactory> again;
  ASSERT_EQ(getClassObject_(CLSID_Connect, IID_IClassFactory, again.OutVoid()), S_OK);
  EXPECT_EQ(again.Get(), factory_.Get()) << "the class object is made once and kept";
  CComPtr<IUnknown> unknown;
  EXPECT_EQ(getClassObject_(CLSID_Connect, IID_IUnknown, unknown.OutVoid()), S_OK);
  EXPECT_EQ(getClassObject_(CLSID_Connect, IID_IDispatch, other.OutVoid()), E_NOINTERFACE);
  EXPECT_EQ(getClassObject_(CLSID_Connect, IID_IClassFactory, nullptr), E_POINTER);
}

// Each interface the add-in object answers, asked for at creation; all
// faces share one identity.
TEST_F(AddinServerTest, CreatesTheAddinForEachInterface) {
  // Each interface is asked for at creation; querying _IDTExtensibility2 and IUnknown from two
  // faces and comparing the IUnknown pointers checks that they share one COM identity.
  const IID* iids[] = {&IID_IUnknown, &IID_IDispatch, &IID_IConnect, &IID__IDTExtensibility2};
  for (const IID* iid : iids) {
    CComPtr<IUnknown> object;
    ASSERT_EQ(factory_->CreateInstance(nullptr, *iid, object.OutVoid()), S_OK);
    ASSERT_TRUE(object);
    CComPtr<IUnknown> identity1, identity2;
    CComPtr<_IDTExtensibility2> extensibility;
    ASSERT_EQ(object.As(extensibility), S_OK);
    ASSERT_EQ(object.As(identity1), S_OK);
    ASSERT_EQ(extensibility.As(identity2), S_OK);
    EXPECT_EQ(identity1.Get(), identity2.Get());
  }
  CComPtr<IUnknown> none;
  // IPersist is not among the add-in's interfaces: the call fails and leaves the out pointer
  // empty.
  EXPECT_EQ(factory_->CreateInstance(nullptr, IID_IPersist, none.OutVoid()), E_NOINTERFACE);
  EXPECT_FALSE(none);
}

TEST_F(AddinServerTest, AggregationHandsOutTheInnerUnknownOnly) {
  CComPtr<COuter> outer = CComObjectMake<COuter>();
  IUnknown* outerUnknown = static_cast<IPersist*>(outer.Get());

  // With an outer unknown only IID_IUnknown may be requested, so both of these fail with
  // CLASS_E_NOAGGREGATION and leave nothing behind.
  CComPtr<IUnknown> refused;
  EXPECT_EQ(factory_->CreateInstance(outerUnknown, IID__IDTExtensibility2, refused.OutVoid()),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory_->CreateInstance(outerUnknown, IID_IDispatch, refused.OutVoid()),
            CLASS_E_NOAGGREGATION);
  EXPECT_FALSE(refused);

  // The nondelegating inner unknown is stored in the outer; the outer's count stays 1 (the
  // reference held by `outer`), so creating the inner must not have added one to the outer.
  ASSERT_EQ(factory_->CreateInstance(outerUnknown, IID_IUnknown, outer->inner.OutVoid()), S_OK);
  EXPECT_EQ(outer->RefCount(), 1) << "the inner object must not hold its outer";

  // The outer reaches the add-in's interfaces through the inner unknown ...
  CComPtr<_IDTExtensibility2> extensibility;
  // The request passes through COuter::QueryInterface to the inner unknown; the interface returned
  // AddRefs the outer, raising its count from 1 to 2.
  ASSERT_EQ(outer.As(extensibility), S_OK);
  EXPECT_EQ(outer->RefCount(), 2) << "AddRef on an inner interface counts on the outer";
  // ... and those interfaces delegate back: identity and IPersist are the outer's.
  CComPtr<IUnknown> identity;
  ASSERT_EQ(extensibility.As(identity), S_OK);
  EXPECT_EQ(identity.Get(), outerUnknown);
  CComPtr<IPersist> persist;
  // The add-in lacks IPersist, yet the call succeeds because the add-in's QueryInterface hands the
  // request to the outer.
  EXPECT_EQ(extensibility.As(persist), S_OK) << "an interface only the outer has";
  CComPtr<IConnect> connect;
  EXPECT_EQ(extensibility.As(connect), S_OK);
  EXPECT_EQ(extensibility->OnStartupComplete(nullptr), E_NOTIMPL) << "never connected: inactive";

  // The inner unknown is not the outer's.
  CComPtr<IUnknown> innerIdentity;
  // Asked for IUnknown, the inner unknown returns itself rather than the outer; this is the one
  // pointer that does not delegate.
  ASSERT_EQ(outer->inner->QueryInterface(IID_IUnknown, innerIdentity.OutVoid()), S_OK);
  EXPECT_EQ(innerIdentity.Get(), outer->inner.Get());
  EXPECT_NE(innerIdentity.Get(), outerUnknown);

  // Releasing every interface taken through the outer brings its count back to 1, the reference
  // held by `outer`.
  identity.Reset();
  persist.Reset();
  connect.Reset();
  extensibility.Reset();
  innerIdentity.Reset();
  EXPECT_EQ(outer->RefCount(), 1);
  EXPECT_EQ(canUnloadNow_(), S_FALSE) << "the aggregated add-in lives inside the outer";
  outer.Reset();  // releases the inner unknown, which ends the add-in
  EXPECT_EQ(canUnloadNow_(), S_OK);
}

// A class factory that is only held does not keep the library, while LockServer does: two locks
// and one unlock still leave S_FALSE, and only the second unlock gives S_OK.
TEST_F(AddinServerTest, CanUnloadOnlyWithoutObjectsAndLocks) {
  EXPECT_EQ(canUnloadNow_(), S_OK) << "a held class factory alone does not keep the library";
  ASSERT_EQ(factory_->LockServer(TRUE), S_OK);
  EXPECT_EQ(canUnloadNow_(), S_FALSE);
  ASSERT_EQ(factory_->LockServer(TRUE), S_OK);
  ASSERT_EQ(factory_->LockServer(FALSE), S_OK);
  EXPECT_EQ(canUnloadNow_(), S_FALSE) << "locks are counted";
  ASSERT_EQ(factory_->LockServer(FALSE), S_OK);
  EXPECT_EQ(canUnloadNow_(), S_OK);

  // A live add-in object keeps the library loaded until it is released.
  CComPtr<_IDTExtensibility2> addin;
  ASSERT_EQ(factory_->CreateInstance(nullptr, IID__IDTExtensibility2, addin.OutVoid()), S_OK);
  EXPECT_EQ(canUnloadNow_(), S_FALSE) << "Outlook holds the add-in object";
  addin.Reset();
  EXPECT_EQ(canUnloadNow_(), S_OK);
}

// An application that is not Outlook leaves the add-in inactive: it keeps
// nothing of it, and only OnStartupComplete says so.
TEST_F(AddinServerTest, ExtensibilityCallsOfAnInactiveAddinKeepNothing) {
  CComPtr<_IDTExtensibility2> addin;
  ASSERT_EQ(factory_->CreateInstance(nullptr, IID__IDTExtensibility2, addin.OutVoid()), S_OK);
  CComPtr<CFakeApplication> application = CComObjectMake<CFakeApplication>();
  // An empty SAFEARRAY of VARIANTs, passed by address as the custom argument of every
  // extensibility call and destroyed afterwards.
  SAFEARRAY* custom = SafeArrayCreateVector(VT_VARIANT, 0, 0);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(addin->OnConnection(application.Get(), ext_cm_Startup, nullptr, &custom), S_OK);
  // CComObjectMake gave the application a count of 1, held by `application`; still 1 means the
  // add-in kept no reference to it.
  EXPECT_EQ(application->RefCount(), 1) << "an inactive add-in keeps no application";
  EXPECT_EQ(addin->OnStartupComplete(&custom), E_NOTIMPL);
  EXPECT_EQ(addin->OnAddInsUpdate(&custom), S_OK);
  EXPECT_EQ(addin->OnBeginShutdown(&custom), S_OK);
  EXPECT_EQ(addin->OnDisconnection(ext_dm_HostShutdown, &custom), S_OK);
  SafeArrayDestroy(custom);
  addin.Reset();
  // Still 1 after the add-in is released: the add-in did not release a reference it never took.
  EXPECT_EQ(application->RefCount(), 1);
}

// IDispatch answers from the type library inside the DLL.
TEST_F(AddinServerTest, DispatchAnswersFromTheEmbeddedTypeLibrary) {
  CComPtr<IDispatch> dispatch;
  ASSERT_EQ(factory_->CreateInstance(nullptr, IID_IDispatch, dispatch.OutVoid()), S_OK);
  UINT count = 0;
  ASSERT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  CComPtr<ITypeInfo> info;
  // The count is 1, so index 1 is out of range and index 0 is the only valid one.
  EXPECT_EQ(dispatch->GetTypeInfo(1, 0, info.Out()), DISP_E_BADINDEX);
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0, info.Out()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(IsEqualIID(attr->guid, IID_IConnect));
  info->ReleaseTypeAttr(attr);

  // IConnect has no members of its own; IDispatch's are not dispatched.
  wchar_t name[] = L"OnConnection";
  LPOLESTR names[] = {name};
  DISPID id = 0;
  EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  // IDispatch::Invoke requires riid to be IID_NULL: with IID_NULL the id is simply unknown, with
  // any other riid the call fails with DISP_E_UNKNOWNINTERFACE.
  EXPECT_EQ(dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(dispatch->Invoke(1, IID_IConnect, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

TEST(AddinTypeLibraryTest, LoadsFromTheLibraryPath) {
  CComPtr<ITypeLib> library;
  // REGKIND_NONE reads the type library embedded in the DLL without registering it.
  ASSERT_EQ(LoadTypeLibEx(NORVELLA_DLL_PATH, REGKIND_NONE, library.Out()), S_OK);
  TLIBATTR* libAttr = nullptr;
  ASSERT_EQ(library->GetLibAttr(&libAttr), S_OK);
  EXPECT_TRUE(IsEqualGUID(libAttr->guid, LIBID_norvellaLib));
  EXPECT_EQ(libAttr->wMajorVerNum, 1);
  EXPECT_EQ(libAttr->wMinorVerNum, 0);
  library->ReleaseTLibAttr(libAttr);
  tarvixlib::CUniqueBstr name;
  ASSERT_EQ(library->GetDocumentation(-1, name.Out(), nullptr, nullptr, nullptr), S_OK);
  EXPECT_STREQ(name.Get(), L"norvellaLib");
  EXPECT_EQ(library->GetTypeInfoCount(), 2u) << "IConnect and Connect, nothing else";

  CComPtr<ITypeInfo> connect;
  ASSERT_EQ(library->GetTypeInfoOfGuid(IID_IConnect, connect.Out()), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(connect->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
  // 7 functions are the 3 of IUnknown plus the 4 of IDispatch, so the dual interface declares no
  // members of its own.
  EXPECT_EQ(attr->cFuncs, 7) << "IUnknown and IDispatch only";
  connect->ReleaseTypeAttr(attr);

  CComPtr<ITypeInfo> coclass;
  ASSERT_EQ(library->GetTypeInfoOfGuid(CLSID_Connect, coclass.Out()), S_OK);
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  // The coclass lists one implemented interface; following its reference type below checks that it
  // is IConnect.
  EXPECT_EQ(attr->cImplTypes, 1);
  coclass->ReleaseTypeAttr(attr);
  tarvixlib::CUniqueBstr coclassName;
  ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, coclassName.Out(), nullptr, nullptr, nullptr), S_OK);
  EXPECT_STREQ(coclassName.Get(), L"Connect");
  HREFTYPE implemented = 0;
  ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &implemented), S_OK);
  CComPtr<ITypeInfo> implementedInfo;
  ASSERT_EQ(coclass->GetRefTypeInfo(implemented, implementedInfo.Out()), S_OK);
  ASSERT_EQ(implementedInfo->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(IsEqualIID(attr->guid, IID_IConnect));
  implementedInfo->ReleaseTypeAttr(attr);
}

TEST(AddinVersionTest, VersionResourceNamesTheLibrary) {
  DWORD ignored = 0;
  // The handle argument is unused by the call; a size of 0 means there is no version resource.
  DWORD size = GetFileVersionInfoSizeW(NORVELLA_DLL_PATH, &ignored);
  ASSERT_GT(size, 0u);
  std::string data(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(NORVELLA_DLL_PATH, 0, size, data.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root block "\" yields the VS_FIXEDFILEINFO structure.
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The high word is the major version and the low word the minor, so 0x00010000 is version 1.0.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
  wchar_t* text = nullptr;
  // The string table key 040904b0 is language 0x0409 with code page 1200 (UTF-16).
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904b0\\OriginalFilename",
                             reinterpret_cast<void**>(&text), &length));
  EXPECT_STREQ(text, L"norvella_x64.dll");
}

// The progress window's dialog as the library carries it: an extended
// template with its size, styles, caption and font, the text control 1009
// and the icon control 1010 showing icon 128.
TEST(AddinProgressDialogTest, TemplateHoldsTheWindowAndItsTwoControls) {
  // Mapped as a data file, the DLL's resources can be read without running its code.
  CUniqueModule library(LoadLibraryExW(NORVELLA_DLL_PATH, nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(library);
  HRSRC found = FindResourceW(library.Get(), MAKEINTRESOURCEW(104), MAKEINTRESOURCEW(5));  // RT_DIALOG
  ASSERT_NE(found, nullptr);
  const auto* base = static_cast<const uint8_t*>(LockResource(LoadResource(library.Get(), found)));
  ASSERT_NE(base, nullptr);
  const uint8_t* p = base;
  // These readers copy little-endian values from the resource and advance p; memcpy avoids
  // unaligned reads.
  auto word = [&p] { uint16_t v; std::memcpy(&v, p, 2); p += 2; return v; };
  auto dword = [&p] { uint32_t v; std::memcpy(&v, p, 4); p += 4; return v; };
  // A text field is either a zero-terminated UTF-16 string or 0xFFFF followed by an ordinal, which
  // is returned as "#" and the number so that ordinals can be compared as text.
  auto text = [&p, &word] {  // a zero-terminated string, or 0xFFFF and an ordinal
    std::wstring s;
    uint16_t first = word();
    if (first == 0xFFFF) return L"#" + std::to_wstring(word());
    for (uint16_t c = first; c; c = word()) s += static_cast<wchar_t>(c);
    return s;
  };
  // Rounds the offset from the start of the resource up to a multiple of 4, the boundary each item
  // begins on; for example offset 45 becomes 48.
  auto align = [&p, base] { p = base + ((p - base + 3) & ~3); };
  // Version 1 followed by signature 0xFFFF marks a DLGTEMPLATEEX rather than a plain DLGTEMPLATE.
  EXPECT_EQ(word(), 1u);       // dlgVer
  EXPECT_EQ(word(), 0xFFFFu);  // an extended template
  dword();                     // help id
  EXPECT_EQ(dword(), static_cast<uint32_t>(WS_EX_NOPARENTNOTIFY));
  EXPECT_EQ(dword(), 0x90C009C4u);
  // The number of items must be exactly 2, because the loop below reads two items and nothing
  // more.
  ASSERT_EQ(word(), 2u);
  // x, y, cx and cy in dialog units; only the width and height are checked.
  uint16_t box[4] = {word(), word(), word(), word()};
  EXPECT_EQ(box[2], 356);
  EXPECT_EQ(box[3], 119);
  EXPECT_EQ(text(), L"");  // no menu
  EXPECT_EQ(text(), L"");  // the dialog class
  EXPECT_EQ(text(), L"scan email for virus");
  // The font block: point size, weight, then one byte each for italic and charset, then the
  // typeface name.
  EXPECT_EQ(word(), 8u);  // point size
  word();                 // weight
  p += 2;                 // italic, charset
  EXPECT_EQ(text(), L"MS Sans Serif");
  struct Item {
    uint32_t style;
    uint16_t x, y, cx, cy;
    uint32_t id;
    std::wstring klass, title;
  } items[2];
  for (Item& item : items) {
    align();
    dword();  // help id
    dword();  // extended style
    item.style = dword();
    item.x = word();
    item.y = word();
    item.cx = word();
    item.cy = word();
    item.id = dword();
    item.klass = text();
    item.title = text();
    // A word giving the size of the creation data, which is then skipped.
    p += word();  // creation data
  }
  EXPECT_EQ(items[0].id, 1009u);
  EXPECT_EQ(items[0].style, static_cast<uint32_t>(WS_CHILD | WS_VISIBLE | WS_GROUP | WS_TABSTOP | SS_LEFT));
  EXPECT_EQ((std::vector<int>{items[0].x, items[0].y, items[0].cx, items[0].cy}),
            (std::vector<int>{39, 7, 310, 102}));
  // Ordinal 0x0082 (130) is the predefined static control class.
  for (const Item& item : items)  // the static control class, by ordinal or by name
    EXPECT_TRUE(item.klass == L"#130" || _wcsicmp(item.klass.c_str(), L"static") == 0)
        << std::string(item.klass.begin(), item.klass.end());
  EXPECT_EQ(items[1].id, 1010u);
  EXPECT_EQ(items[1].style, static_cast<uint32_t>(WS_CHILD | WS_VISIBLE | SS_ICON));
  EXPECT_EQ((std::vector<int>{items[1].x, items[1].y, items[1].cx, items[1].cy}),
            (std::vector<int>{10, 10, 21, 20}));
  // An icon control's title given as an ordinal names the icon resource to show, here 128.
  EXPECT_EQ(items[1].title, L"#128");
  // Resource type 14 is RT_GROUP_ICON, so the icon the control names must exist in the library.
  EXPECT_NE(FindResourceW(library.Get(), MAKEINTRESOURCEW(128), MAKEINTRESOURCEW(14)), nullptr)
      << "icon group 128";
}

}  // namespace
}  // namespace mapilib
