// The add-in's MAPI loader against the stand-in mail client as the host
// registers it: the default client's installer component is resolved by
// the system mapi32.dll (which hands FGetComponentPath to the registered
// client library), so the loader's slots come from mapi-standin.dll, and a
// buffer the store hands out is freed through the loader's wrapper.
#include <gtest/gtest.h>

#include <windows.h>
#include <mapitags.h>

#include <cstring>
#include <string>

#include "foundation/comptr.h"
#include "mapi/mapiids.h"
#include "mapi/mapiloader.h"
#include "mapistandin.h"
#include "standinclient.h"

namespace mapilib {
namespace {


class MapiClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Reset before registering, so the AutoLoadMAPI call in each test body runs the whole client
    // lookup afresh instead of finding slots filled by an earlier test.
    ResetMAPILoaderForTests();
    // An ASSERT failing in SetUp stops the test body from running, so no test proceeds without the
    // client library registered.
    ASSERT_TRUE(mapitest::RegisterStandinMailClient(MAPI_STANDIN_PATH));
  }
  void TearDown() override {
    // The registration is removed before the reset, which leaves the next test's SetUp to begin
    // from an unloaded loader and no registered client.
    mapitest::ForgetMailClients();
    ResetMAPILoaderForTests();
  }
};

// Counts live buffers around each call to show that every buffer the message hands out goes back
// to the allocator that made it, through the loader's wrappers.
TEST_F(MapiClientTest, TheLoaderFindsTheRegisteredClientLibraryAndSharesItsAllocator) {
  AutoLoadMAPI();
  // GetModuleHandleA only finds a module that is already loaded, so a non-null handle shows that
  // AutoLoadMAPI loaded the client library.
  HMODULE standin = GetModuleHandleA("mapi-standin.dll");
  ASSERT_NE(standin, nullptr) << "the client library was not loaded";
  EXPECT_EQ(MailClientMAPIModule(), standin);
  // The system mapi32.dll must be loaded as well, and must be a separate module from the client
  // library.
  ASSERT_NE(SystemMAPIModule(), nullptr);
  EXPECT_NE(SystemMAPIModule(), standin);

  // GetProcAddress gives a FARPROC; the cast through void* turns it into the library's own
  // test-export function types.
  auto load = reinterpret_cast<StandinLoadMessageFn>(
      reinterpret_cast<void*>(GetProcAddress(standin, "StandinLoadMessage")));
  auto liveBuffers = reinterpret_cast<StandinCountFn>(
      reinterpret_cast<void*>(GetProcAddress(standin, "StandinLiveBuffers")));
  auto liveObjects = reinterpret_cast<StandinCountFn>(
      reinterpret_cast<void*>(GetProcAddress(standin, "StandinLiveObjects")));
  ASSERT_TRUE(load && liveBuffers && liveObjects);
  // Baseline taken before any MAPI work, so the expectations below are relative to whatever the
  // library already holds.
  long buffers = liveBuffers();
  {
    // The inner scope releases the message at its closing brace, before the live-object count is
    // checked.
    tarvixlib::CComPtr<IMessage> message;
    char error[128] = "";
    // On failure the load function writes its reason into error, which is streamed into the
    // assertion message.
    ASSERT_EQ(load(nullptr, L"entry-7", message.Out(), error, sizeof error), S_OK) << error;
    LPSPropValue value = nullptr;
    ASSERT_EQ(mapi::HrGetOneProp(message.Get(), PR_ENTRYID, &value), S_OK);
    // PR_ENTRYID is binary: cb bytes at lpb with no terminator, so it is compared as a sized
    // string against the id passed to load.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value->Value.bin.lpb), value->Value.bin.cb),
              "entry-7");
    // Exactly one buffer is outstanding: the property value just returned.
    EXPECT_EQ(liveBuffers(), buffers + 1);
    mapi::MAPIFreeBuffer(value);
    // If MAPIFreeBuffer resolved to a different allocator than the one HrGetOneProp used, the
    // count would stay one above the baseline.
    EXPECT_EQ(liveBuffers(), buffers) << "freed by another allocator than the one it came from";
    // A missing property answers MAPI_E_NOT_FOUND, sets value to nullptr and allocates nothing,
    // which the following two checks confirm.
    EXPECT_EQ(mapi::HrGetOneProp(message.Get(), PR_SUBJECT_W, &value), MAPI_E_NOT_FOUND);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(liveBuffers(), buffers);

    // Zero-initialised so every field other than the tag and the string is empty; lpszW is a
    // non-const pointer, hence the const_cast.
    SPropValue subject{};
    subject.ulPropTag = PR_SUBJECT_W;
    subject.Value.lpszW = const_cast<wchar_t*>(L"set through the loader");
    EXPECT_EQ(mapi::HrSetOneProp(message.Get(), &subject), S_OK);
    // Written under the wide tag and read back under the ANSI tag, so the store must convert
    // between the two forms of the subject.
    ASSERT_EQ(mapi::HrGetOneProp(message.Get(), PR_SUBJECT_A, &value), S_OK);
    EXPECT_STREQ(value->Value.lpszA, "set through the loader");
    mapi::MAPIFreeBuffer(value);
    BOOL updated = FALSE;
    EXPECT_EQ(mapi::RTFSync(message.Get(), RTF_SYNC_BODY_CHANGED, &updated), S_OK);
    EXPECT_TRUE(updated);
  }
  // Once the message is released, no object created by the client library is still alive.
  EXPECT_EQ(liveObjects(), 0);
}

// The owners of what MAPI hands out free it through the loader, with the
// allocator it came from: a property value, and a table's rows.
TEST_F(MapiClientTest, OwnersFreeThroughTheLoader) {
  AutoLoadMAPI();
  HMODULE standin = GetModuleHandleA("mapi-standin.dll");
  ASSERT_NE(standin, nullptr);
  auto load = reinterpret_cast<StandinLoadMessageFn>(
      reinterpret_cast<void*>(GetProcAddress(standin, "StandinLoadMessage")));
  auto liveBuffers = reinterpret_cast<StandinCountFn>(
      reinterpret_cast<void*>(GetProcAddress(standin, "StandinLiveBuffers")));
  auto badFrees = reinterpret_cast<StandinCountFn>(
      reinterpret_cast<void*>(GetProcAddress(standin, "StandinBadFrees")));
  ASSERT_TRUE(load && liveBuffers && badFrees);
  long buffers = liveBuffers(), bad = badFrees();
  tarvixlib::CComPtr<IMessage> message;
  char error[128] = "";
  ASSERT_EQ(load(nullptr, L"entry-8", message.Out(), error, sizeof error), S_OK) << error;
  {
    // The CMapiBuffer owner frees its buffer through the loader when it is destroyed at the end of
    // this scope.
    CMapiBuffer<SPropValue> value;
    ASSERT_EQ(mapi::HrGetOneProp(message.Get(), PR_ENTRYID, value.Out()), S_OK);
    EXPECT_EQ(liveBuffers(), buffers + 1);
    // A second Out() on the same owner keeps the count at one above the baseline, so the first
    // buffer was freed before the new one was stored.
    ASSERT_EQ(mapi::HrGetOneProp(message.Get(), PR_ENTRYID, value.Out()), S_OK);
    EXPECT_EQ(liveBuffers(), buffers + 1) << "Out() frees what the owner held";
  }
  // The owner's destructor has returned the last buffer.
  EXPECT_EQ(liveBuffers(), buffers);
  {
    // A logon needs MAPI initialised first, as the real library does.
    MAPIINIT_0 init = {MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
    ASSERT_EQ(mapi::MAPIInitialize(&init), S_OK);
    tarvixlib::CComPtr<IMAPISession> session;
    char profile[] = "";
    // MAPI_USE_DEFAULT with an empty profile name logs on to the default profile without asking
    // for one.
    ASSERT_EQ(mapi::MAPILogonEx(0, profile, nullptr,
                                MAPI_EXTENDED | MAPI_USE_DEFAULT | MAPI_NEW_SESSION,
                                session.Out()),
              S_OK);
    tarvixlib::CComPtr<IMAPITable> table;
    ASSERT_EQ(session->GetMsgStoresTable(0, table.Out()), S_OK);
    {
      CMapiRows rows;
      // Asks for up to 10 rows; CMapiRows takes ownership of the row set and of the value arrays
      // inside it.
      ASSERT_EQ(table->QueryRows(10, 0, rows.Out()), S_OK);
      ASSERT_NE(rows.Get(), nullptr);
      EXPECT_GT(liveBuffers(), buffers);
    }
    // Destroying CMapiRows freed both the row set and every row's values, bringing the count back
    // to the baseline.
    EXPECT_EQ(liveBuffers(), buffers) << "the rows and their values are freed";
    // Log off and release the session before MAPIUninitialize, the reverse of the order used to
    // set them up.
    session->Logoff(0, 0, 0);
    session.Reset();
    mapi::MAPIUninitialize();
  }
  // No free during the test was counted as bad by the client library.
  EXPECT_EQ(badFrees(), bad);
}

}  // namespace
}  // namespace mapilib
