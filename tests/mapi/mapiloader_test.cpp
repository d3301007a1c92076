// The MAPI loader under wine: the client library is found through the
// registry and the installer lookup (replaced by a recording function), its
// slots come first, the system's mapi32.dll fills the rest.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/winhandles.h"
#include "mapi/mapiloader.h"
#include "registry/registry.h"

namespace mapilib {
namespace {

namespace registry = tarvixlib::registry;

// The default value of this key names the default mail client, and each client has a subkey
// beneath it.
constexpr char kMail[] = "Software\\Clients\\Mail";
// The client's subkey, which holds the installer component id and the optional qualifier values.
constexpr char kClient[] = "Software\\Clients\\Mail\\Norvella Test Mail";

// The fake library is expected to sit beside the test executable: the executable's folder plus the
// file name, or the bare name if the path has no separator (npos + 1 is 0).
std::string FakeLibraryPath() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string exe(path, n);
  return exe.substr(0, exe.find_last_of("\\/") + 1) + "fakemapiclient.dll";
}

// The installer lookup: records each call; answers per qualifier.
struct Lookup {
  // Each entry reads "component qualifier" plus " install" when install was requested, for example
  // "{C0FFEE} app install".
  std::vector<std::string> calls;
  // Index 0 answers the "app" qualifier, 1 answers any other qualifier and 2 answers a null one;
  // only the string "fail" makes the lookup return FALSE, while any other answer, the empty one
  // included, is copied and TRUE is returned.
  std::string pathFor[3];  // qualifier "app", "office", none; "" = fail
};
// Global because the lookup is a plain function pointer with no context; SetUp and every case
// reset it.
Lookup g_lookup;

BOOL STDAPICALLTYPE RecordingLookup(LPCSTR component, LPSTR qualifier, LPSTR path, DWORD length,
                                    BOOL install) {
  // A null qualifier is recorded as "(none)".
  std::string q = qualifier ? qualifier : "(none)";
  g_lookup.calls.push_back(std::string(component) + " " + q + (install ? " install" : ""));
  // Any non-null qualifier other than "app" shares index 1, so "office" and any other string get
  // the same answer.
  int index = !qualifier ? 2 : std::strcmp(qualifier, "app") == 0 ? 0 : 1;
  const std::string& answer = g_lookup.pathFor[index];
  if (answer == "fail") return FALSE;
  // lstrcpynA copies at most length - 1 characters and always terminates the result.
  lstrcpynA(path, answer.c_str(), static_cast<int>(length));
  return TRUE;
}

// Returns the current contents of the named entry's slot, or nullptr when the name is not in the
// table or its slot is still empty.
FARPROC Slot(const char* name) {
  for (const MAPIFuncEntry& entry : g_MAPIFuncs)
    if (std::strcmp(entry.name, name) == 0) return *entry.slot;
  return nullptr;
}

class MapiLoaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetMAPILoaderForTests();
    // Replaces the installer lookup, so every path request lands in RecordingLookup and is
    // recorded.
    SetComponentPathFunctionForTests(RecordingLookup);
    g_lookup = Lookup();
    // Deletes the whole mail-client tree, so no registration left by an earlier test or by the
    // machine is seen.
    registry::DeleteKeyTree(HKEY_LOCAL_MACHINE, kMail, nullptr);
  }
  void TearDown() override {
    registry::DeleteKeyTree(HKEY_LOCAL_MACHINE, kMail, nullptr);
    SetComponentPathFunctionForTests(nullptr);
    SetSystemDirectoryForTests(nullptr);
    ResetMAPILoaderForTests();
  }
  // ASSERT in this helper returns only from the helper; the calling test continues even if a write
  // failed.
  static void RegisterClient(bool app, bool office) {
    ASSERT_TRUE(registry::WriteString(HKEY_LOCAL_MACHINE, kMail, nullptr, "Norvella Test Mail"));
    ASSERT_TRUE(registry::WriteString(HKEY_LOCAL_MACHINE, kClient, "MSIComponentID", "{C0FFEE}"));
    if (app) {
      ASSERT_TRUE(registry::WriteString(HKEY_LOCAL_MACHINE, kClient, "MSIApplicationLCID", "app"));
    }
    if (office) {
      ASSERT_TRUE(registry::WriteString(HKEY_LOCAL_MACHINE, kClient, "MSIOfficeLCID", "office"));
    }
  }
};

TEST_F(MapiLoaderTest, TableHoldsEveryNameInOrderWithSharedSlots) {
  const char* expected[] = {
      "LAUNCHWIZARD", "MAPIAllocateBuffer", "MAPIAllocateMore", "MAPIFreeBuffer",
      "HrGetOneProp@12", "HrGetOneProp", "MAPIInitialize", "MAPIUninitialize", "FreeProws@4",
      "FreeProws", "PpropFindProp@12", "PpropFindProp", "ScDupPropset@16", "ScDupPropset",
      "ScCountProps@12", "ScCountProps", "ScCopyProps@16", "ScCopyProps", "OpenIMsgOnIStg@44",
      "OpenIMsgOnIStg", "MAPIGetDefaultMalloc@0", "MAPIGetDefaultMalloc", "OpenTnefStreamEx",
      "OpenStreamOnFile", "OpenStreamOnFileW", "CloseIMsgSession@4", "CloseIMsgSession",
      "OpenIMsgSession@12", "OpenIMsgSession", "HrQueryAllRows@24", "HrQueryAllRows",
      "MAPIOpenFormMgr", "RTFSync", "HrSetOneProp@8", "HrSetOneProp", "FreePadrlist@4",
      "FreePadrlist", "PropCopyMore@16", "PropCopyMore", "WrapCompressedRTFStream",
      "WrapStoreEntryID@24", "WrapStoreEntryID", "CreateIProp@24", "CreateIProp",
      "CreateTable@36", "CreateTable", "HrValidateParameters@8", "HrValidateParameters",
      "BuildDisplayTable@40", "BuildDisplayTable", "MNLS_lstrlenW", "MAPILogonEx",
      "MAPIAdminProfiles", "HrValidateIPMSubtree@20", "HrValidateIPMSubtree",
      "WrapCompressedRTFStreamEx", "MAPIOpenLocalFormContainer", "HrDispatchNotifications@4",
      "HrDispatchNotifications"};
  // Keeps this list and kMAPIFuncCount in step at compile time.
  static_assert(sizeof expected / sizeof expected[0] == kMAPIFuncCount, "59 names");
  for (size_t i = 0; i < kMAPIFuncCount; ++i) {
    ASSERT_NE(g_MAPIFuncs[i].name, nullptr) << i;
    EXPECT_STREQ(g_MAPIFuncs[i].name, expected[i]) << i;
    // A decorated name shares its slot with the plain name after it.
    if (std::strchr(expected[i], '@')) {
      // Guards the read of the next entry; a decorated name placed last in the table would fail
      // here.
      ASSERT_LT(i + 1, kMAPIFuncCount);
      EXPECT_EQ(g_MAPIFuncs[i].slot, g_MAPIFuncs[i + 1].slot) << expected[i];
    }
  }
}

TEST_F(MapiLoaderTest, QualifiersAreTriedInOrderUntilAPathComes) {
  RegisterClient(true, true);
  struct Case {
    const char* why;
    std::string app, office, none;
    std::vector<std::string> calls;
    std::string path;
  };
  // Trace of the second case: "app" answers "fail", so FALSE is returned; "office" answers
  // C:\o.dll, so there are two calls and the search stops. In the third case the lookups return
  // TRUE with an empty path, which still counts as no path, so the search goes on to the null
  // qualifier.
  std::vector<Case> cases = {
      {"application qualifier answers", "C:\\a.dll", "C:\\o.dll", "C:\\n.dll",
       {"{C0FFEE} app install"}, "C:\\a.dll"},
      {"failed, then office", "fail", "C:\\o.dll", "C:\\n.dll",
       {"{C0FFEE} app install", "{C0FFEE} office install"}, "C:\\o.dll"},
      {"empty paths go on to no qualifier", "", "", "C:\\n.dll",
       {"{C0FFEE} app install", "{C0FFEE} office install", "{C0FFEE} (none) install"}, "C:\\n.dll"},
      {"nothing anywhere", "fail", "fail", "fail",
       {"{C0FFEE} app install", "{C0FFEE} office install", "{C0FFEE} (none) install"}, ""},
  };
  for (const Case& c : cases) {
    g_lookup = Lookup();
    g_lookup.pathFor[0] = c.app;
    g_lookup.pathFor[1] = c.office;
    g_lookup.pathFor[2] = c.none;
    // The "junk" preset shows that GetMAPIPath overwrites the buffer, leaving "" when every lookup
    // fails.
    char path[MAX_PATH] = "junk";
    GetMAPIPath(nullptr, path, sizeof path);
    EXPECT_EQ(g_lookup.calls, c.calls) << c.why;
    EXPECT_EQ(std::string(path), c.path) << c.why;
  }
}

TEST_F(MapiLoaderTest, WithoutAnApplicationQualifierTheOfficeOneIsFirst) {
  RegisterClient(false, true);
  // Only the office answer is set; it ends the search after one call, and the null qualifier is
  // never asked.
  g_lookup.pathFor[1] = "C:\\o.dll";
  char path[MAX_PATH];
  GetMAPIPath(nullptr, path, sizeof path);
  EXPECT_EQ(g_lookup.calls, std::vector<std::string>{"{C0FFEE} office install"});
  EXPECT_STREQ(path, "C:\\o.dll");
}

TEST_F(MapiLoaderTest, ClientLibraryFirstThenTheSystemFillsTheRest) {
  RegisterClient(true, false);
  // The application-qualifier lookup answers with the fake library's path, so that library becomes
  // the mail-client module.
  g_lookup.pathFor[0] = FakeLibraryPath();
  AutoLoadMAPI();
  HMODULE client = MailClientMAPIModule();
  ASSERT_NE(client, nullptr) << FakeLibraryPath();
  HMODULE system = SystemMAPIModule();
  ASSERT_NE(system, nullptr);
  // Plain-name-only export fills the shared slot; the wrapper calls it.
  EXPECT_EQ(Slot("HrGetOneProp"), GetProcAddress(client, "HrGetOneProp"));
  // The fake library's functions ignore their arguments and return their marker, so the null
  // arguments only show which library the wrapper called.
  EXPECT_EQ(mapi::HrGetOneProp(nullptr, 0, nullptr), static_cast<HRESULT>(0x0FA4E001));
  EXPECT_EQ(mapi::MAPIInitialize(nullptr), static_cast<HRESULT>(0x0FA4E002));
  // Both names exported: the decorated one is looked up first and wins.
  ASSERT_NE(GetProcAddress(client, "FreeProws@4"), nullptr);
  // The two names are separate functions, so the slot's value tells which name filled it.
  ASSERT_NE(GetProcAddress(client, "FreeProws@4"), GetProcAddress(client, "FreeProws"));
  EXPECT_EQ(Slot("FreeProws"), GetProcAddress(client, "FreeProws@4"));
  // What the client lacks comes from the system library.
  EXPECT_EQ(Slot("RTFSync"), GetProcAddress(system, "RTFSync"));
  EXPECT_NE(Slot("RTFSync"), nullptr);
  EXPECT_EQ(Slot("MAPILogonEx"), GetProcAddress(system, "MAPILogonEx"));

  // A second load changes nothing.
  std::vector<FARPROC> before;
  // Snapshot of every slot, compared with a second snapshot taken after loading again.
  for (const MAPIFuncEntry& entry : g_MAPIFuncs) before.push_back(*entry.slot);
  size_t lookups = g_lookup.calls.size();
  AutoLoadMAPI();
  std::vector<FARPROC> after;
  for (const MAPIFuncEntry& entry : g_MAPIFuncs) after.push_back(*entry.slot);
  EXPECT_EQ(before, after);
  EXPECT_EQ(g_lookup.calls.size(), lookups) << "the client library is not searched again";
}

TEST_F(MapiLoaderTest, NoMailClientLeavesTheSystemLibraryAlone) {
  // No client is registered, so the lookup is never called and every slot comes from the system
  // library.
  AutoLoadMAPI();
  EXPECT_EQ(MailClientMAPIModule(), nullptr);
  HMODULE system = SystemMAPIModule();
  ASSERT_NE(system, nullptr);
  EXPECT_TRUE(g_lookup.calls.empty());
  EXPECT_EQ(Slot("MAPIInitialize"), GetProcAddress(system, "MAPIInitialize"));
  EXPECT_EQ(Slot("HrGetOneProp"), GetProcAddress(system, "HrGetOneProp@12"))
      << "wine exports the decorated name";
  // Freeing nullptr through the wrapper answers 0.
  EXPECT_EQ(mapi::MAPIFreeBuffer(nullptr), 0u);
}

// Neither a mail client's library nor the system's loads: every slot stays
// empty and each wrapper gives its failure answer. A system folder that is
// not known loads nothing (a bare name would go through the search path).
TEST_F(MapiLoaderTest, WithoutAnyLibraryTheWrappersFailSoftly) {
  for (const char* folder : {"C:\\no-such-system-folder", ""}) {
    SCOPED_TRACE(folder);
    // Each folder needs a fresh load, since a second AutoLoadMAPI would change nothing.
    ResetMAPILoaderForTests();
    SetSystemDirectoryForTests(folder);
    AutoLoadMAPI();
    EXPECT_EQ(SystemMAPIModule(), nullptr);
    EXPECT_EQ(MailClientMAPIModule(), nullptr);
    for (const MAPIFuncEntry& entry : g_MAPIFuncs) EXPECT_EQ(*entry.slot, nullptr) << entry.name;
    EXPECT_EQ(mapi::MAPIInitialize(nullptr), E_FAIL);
    mapi::MAPIUninitialize();  // nothing to call, and no crash
    // Non-null preset; only the E_FAIL return is checked, not what the wrapper does to session.
    LPMAPISESSION session = reinterpret_cast<LPMAPISESSION>(1);
    EXPECT_EQ(mapi::MAPILogonEx(0, nullptr, nullptr, 0, &session), E_FAIL);
    SPropValue value = {};
    LPSPropValue got = &value;
    EXPECT_EQ(mapi::HrGetOneProp(nullptr, PR_SUBJECT_A, &got), E_FAIL);
    EXPECT_EQ(mapi::HrSetOneProp(nullptr, &value), E_FAIL);
    // A buffer that came from no allocator: with no library loaded, the wrapper answers 0 and
    // frees nothing.
    static char buffer[8];
    EXPECT_EQ(mapi::MAPIFreeBuffer(buffer), 0u) << "not freed: no allocator";
    mapi::FreeProws(nullptr);
    BOOL updated = TRUE;
    EXPECT_EQ(mapi::RTFSync(nullptr, 0, &updated), E_FAIL);
  }
  // Restores the default system folder; TearDown does the same.
  SetSystemDirectoryForTests(nullptr);
}

TEST_F(MapiLoaderTest, RegistryValuesOfOtherTypesOrEmptyAreMissing) {
  ASSERT_TRUE(registry::WriteString(HKEY_LOCAL_MACHINE, kMail, nullptr, "Norvella Test Mail"));
  ASSERT_TRUE(registry::WriteString(HKEY_LOCAL_MACHINE, kClient, "MSIComponentID", ""));
  BYTE binary[] = {1, 2, 3};
  {
    // CUniqueRegKey closes the key at the end of this scope; the raw API is used to write a
    // REG_BINARY value.
    tarvixlib::CUniqueRegKey key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kClient, 0, nullptr, 0, KEY_WRITE, nullptr,
                              key.Out(), nullptr), ERROR_SUCCESS);
    RegSetValueExA(key.Get(), "MSIApplicationLCID", 0, REG_BINARY, binary, sizeof binary);
  }
  // A DWORD where a qualifier string is expected; GetMapiMsiIds must treat it as missing.
  ASSERT_TRUE(registry::WriteDword(HKEY_LOCAL_MACHINE, kClient, "MSIOfficeLCID", 1031));
  char *component, *app, *office;
  // Each out pointer is set to nullptr for a value that is empty, missing or not a string.
  GetMapiMsiIds(nullptr, &component, &app, &office);
  EXPECT_EQ(component, nullptr) << "empty";
  EXPECT_EQ(app, nullptr) << "binary";
  EXPECT_EQ(office, nullptr) << "a number names no qualifier";
  char path[MAX_PATH];
  GetMAPIPath(nullptr, path, sizeof path);
  // With no component id there is nothing to look up, so the path is empty and the recording
  // lookup is never called.
  EXPECT_STREQ(path, "");
  EXPECT_TRUE(g_lookup.calls.empty()) << "no component, no lookup";
}

}  // namespace
}  // namespace mapilib
