// The stand-in MAPI store the add-in's scan tests stand on: message text in
// and out, MAPI's transactions, property types, named properties, the
// attachment table, property streams, and the counts of live objects and
// buffers that let a host see what an add-in failed to release or free.
#include <gtest/gtest.h>

#include <windows.h>
#include <mapicode.h>
#include <mapitags.h>

#include <cstring>
#include <string>

#include "mapistore.h"

namespace tarvixstandin {
namespace mapi {
namespace {

// A message with a named property, an attachment and an attached message
// that has an attachment of its own.
constexpr char kSample[] =
    "# written by hand\n"
    "message\n"
    "  prop 0x001A001F 49504d2e4e6f7465\n"        // IPM.Note
    "  prop 0x0037001F 48c3a46c6c6f\n"            // Hällo
    "  prop 0x1000001F 426f6479\n"                // Body
    "  prop 0x0E070003 4294967295\n"
    "  named DisclaimerSet 0x0003 2147493649\n"
    "  attach\n"
    "    prop 0x37050003 1\n"
    "    prop 0x3707001F 6579652e747874\n"        // eye.txt
    "    prop 0x37010102 414243\n"
    "  end\n"
    "  attach\n"
    "    prop 0x37050003 5\n"
    "    message\n"
    "      prop 0x0037001F -\n"
    "      attach\n"
    "        prop 0x3707001F 696e6e65722e636f6d\n"  // inner.com
    "        prop 0x37010102 58354f\n"
    "      end\n"
    "    end\n"
    "  end\n"
    "end\n";

class MapiStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    objects_ = LiveObjects();
    buffers_ = LiveBuffers();
    record_ = std::make_shared<MessageRecord>();
    std::string error;
    ASSERT_TRUE(ReadMessageText(kSample, &record_->saved, &error)) << error;
    record_->entryId = L"m1";
    message_ = CComPtr<CMessage>::Attach(new CMessage(record_));
  }
  void TearDown() override {
    message_ = {};
    EXPECT_EQ(LiveObjects(), objects_) << "objects left alive";
    EXPECT_EQ(LiveBuffers(), buffers_) << "buffers left";
  }

  // One property of an object, as the add-in reads it.
  static bool Get(IMAPIProp* object, ULONG tag, Prop* out) {
    SizedSPropTagArray(1, tags) = {1, {tag}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    HRESULT hr = object->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    bool found = SUCCEEDED(hr) && count == 1 && PROP_TYPE(values->ulPropTag) != PT_ERROR;
    if (found) {
      out->tag = values->ulPropTag;
      switch (PROP_TYPE(tag)) {
        case PT_LONG: out->number = values->Value.l; break;
        case PT_UNICODE: out->text = values->Value.lpszW; break;
        case PT_STRING8: out->bytes = values->Value.lpszA; break;
        case PT_BINARY:
          out->bytes.assign(reinterpret_cast<char*>(values->Value.bin.lpb), values->Value.bin.cb);
          break;
      }
    }
    FreeBuffer(values);
    return found;
  }
  static HRESULT Set(IMAPIProp* object, ULONG tag, const wchar_t* text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<wchar_t*>(text);
    return object->SetProps(1, &v, nullptr);
  }
  CComPtr<IAttach> Open(IMessage* message, ULONG num) {
    CComPtr<IAttach> attach;
    EXPECT_EQ(message->OpenAttach(num, nullptr, MAPI_BEST_ACCESS, attach.Out()), S_OK);
    return attach;
  }
  static CComPtr<IMessage> Embedded(IAttach* attach) {
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY, unknown.Out()),
              S_OK);
    return CComPtr<IMessage>(reinterpret_cast<IMessage*>(unknown.Get()));
  }
  static std::wstring SavedSubject(const MessageData& data) {
    const Prop* p = FindProp(data.props, PROP_ID(PR_SUBJECT_W));
    return p ? p->text : L"(none)";
  }

  long objects_ = 0, buffers_ = 0;
  std::shared_ptr<MessageRecord> record_;
  CComPtr<CMessage> message_;
};

TEST_F(MapiStoreTest, MessageTextReadsBackAsWritten) {
  std::string written = WriteMessageText(record_->saved);
  MessageData again;
  std::string error;
  ASSERT_TRUE(ReadMessageText(written, &again, &error)) << error;
  EXPECT_EQ(WriteMessageText(again), written);
  // Values kept exactly: the text, the 32-bit number, the named property,
  // the empty text and the nested attachment's bytes.
  EXPECT_NE(written.find("prop 0x0037001F 48c3a46c6c6f\n"), std::string::npos) << written;
  EXPECT_NE(written.find("prop 0x0E070003 4294967295\n"), std::string::npos) << written;
  EXPECT_NE(written.find("named DisclaimerSet 0x0003 2147493649\n"), std::string::npos) << written;
  EXPECT_NE(written.find("      prop 0x0037001F -\n"), std::string::npos) << written;
  EXPECT_NE(written.find("        prop 0x37010102 58354f\n"), std::string::npos) << written;
  Prop subject;
  ASSERT_TRUE(Get(message_.Get(), PR_SUBJECT_W, &subject));
  EXPECT_EQ(subject.text, L"H\u00e4llo");
  Prop flags;
  ASSERT_TRUE(Get(message_.Get(), PR_MESSAGE_FLAGS, &flags));
  EXPECT_EQ(flags.number, -1);
}

TEST_F(MapiStoreTest, BadMessageTextsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "line 0: the text does not start"},
      {"attach\nend\n", "line 1: the text does not start"},
      {"message\n  prop 0x0037001F 4\nend\n", "line 2: bad property"},
      {"message\n  prop 0x0037001F zz\nend\n", "line 2: bad property"},
      {"message\n  prop 0x00370048 00\nend\n", "line 2: bad property"},  // a type not kept
      {"message\n  prop 0x0E070003 4294967296\nend\n", "line 2: bad property"},
      {"message\n  named Bad 0x0003\nend\n", "line 2: expected"},
      {"message\n  named X 0x0048 1\nend\n", "line 2: bad type"},
      {"message\n  subject x\nend\n", "line 2: expected"},
      {"message\n  attach\n  end\n", "line 3: a message without"},
      {"message\nend\nmessage\nend\n", "line 3: text after"},
      {"message\n  attach\n    message\n    end\n    message\n", "line 5: a second attached"},
  };
  for (const Case& c : cases) {
    MessageData data;
    std::string error;
    EXPECT_FALSE(ReadMessageText(c.text, &data, &error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
  }
  // Nesting: 32 messages deep is read, 33 is refused.
  for (int depth : {32, 33}) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i ? "attach\nmessage\n" : "message\n";
    for (int i = 0; i < depth; ++i) text += i ? "end\nend\n" : "end\n";
    MessageData data;
    std::string error;
    EXPECT_EQ(ReadMessageText(text, &data, &error), depth == 32) << depth << ": " << error;
  }
}

TEST_F(MapiStoreTest, ChangesReachTheStoreOnlyWhenEveryLevelIsSaved) {
  // A change of the inner message, saved into its attachment, which is
  // saved into the message: the store sees it with the message's save.
  {
    CComPtr<IAttach> outer = Open(message_.Get(), 1);
    CComPtr<IMessage> inner = Embedded(outer.Get());
    ASSERT_EQ(inner->DeleteAttach(0, 0, nullptr, 0), S_OK);
    ASSERT_EQ(Set(inner.Get(), PR_SUBJECT_W, L"cleaned"), S_OK);
    ASSERT_EQ(inner->SaveChanges(FORCE_SAVE), S_OK);
    EXPECT_TRUE(record_->saved.attachments[1].embedded[0].attachments.size() == 1);
    ASSERT_EQ(outer->SaveChanges(0), S_OK);
    EXPECT_TRUE(record_->saved.attachments[1].embedded[0].attachments.size() == 1)
        << "saved to the store before the message was";
  }
  ASSERT_EQ(Set(message_.Get(), PR_SUBJECT_W, L"new subject"), S_OK);
  EXPECT_EQ(SavedSubject(record_->saved), L"H\u00e4llo");
  ASSERT_EQ(message_->DeleteAttach(0, 0, nullptr, 0), S_OK);
  EXPECT_EQ(message_->DeleteAttach(0, 0, nullptr, 0), MAPI_E_NOT_FOUND);
  ASSERT_EQ(message_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(SavedSubject(record_->saved), L"new subject");
  ASSERT_EQ(record_->saved.attachments.size(), 1u);
  const MessageData& inner = record_->saved.attachments[0].embedded.at(0);
  EXPECT_EQ(SavedSubject(inner), L"cleaned");
  EXPECT_TRUE(inner.attachments.empty());
  EXPECT_EQ(record_->saveFlags, std::vector<ULONG>{KEEP_OPEN_READWRITE});
}

TEST_F(MapiStoreTest, InjectedSaveFailuresLeaveTheStoreUnchanged) {
  record_->saveFailures = 1;
  ASSERT_EQ(Set(message_.Get(), PR_SUBJECT_W, L"changed"), S_OK);
  EXPECT_EQ(message_->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_CALL_FAILED);
  EXPECT_EQ(SavedSubject(record_->saved), L"H\u00e4llo");
  EXPECT_EQ(message_->SaveChanges(0), S_OK);
  EXPECT_EQ(SavedSubject(record_->saved), L"changed");
  EXPECT_EQ(record_->failedSaves, 1);
  EXPECT_EQ(record_->saveFlags, (std::vector<ULONG>{KEEP_OPEN_READWRITE, 0}));
  EXPECT_NE(DescribeMessage(*record_).find("saves: 0x2 0x0 (1 failed)"), std::string::npos)
      << DescribeMessage(*record_);
}

TEST_F(MapiStoreTest, PropertiesConvertAndMissingOnesComeBackAsErrors) {
  Prop p;
  ASSERT_TRUE(Get(message_.Get(), PR_BODY_A, &p));  // stored as UTF-16
  EXPECT_EQ(p.bytes, "Body");
  ASSERT_TRUE(Get(message_.Get(), PR_ENTRYID, &p));
  EXPECT_EQ(p.bytes, "m1");
  ASSERT_TRUE(Get(message_.Get(), PR_STORE_SUPPORT_MASK, &p));
  EXPECT_TRUE(p.number & STORE_RTF_OK);
  // A missing property among present ones: PT_ERROR in its place.
  SizedSPropTagArray(2, tags) = {2, {PR_SENDER_NAME_W, PR_SUBJECT_W}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  EXPECT_EQ(message_->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values),
            MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(values[0].ulPropTag, CHANGE_PROP_TYPE(PR_SENDER_NAME_W, PT_ERROR));
  EXPECT_EQ(values[0].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(values[1].ulPropTag, PR_SUBJECT_W);
  FreeBuffer(values);
  // An attached message has no entry id of its own.
  CComPtr<IAttach> attach = Open(message_.Get(), 1);
  CComPtr<IMessage> inner = Embedded(attach.Get());
  EXPECT_FALSE(Get(inner.Get(), PR_ENTRYID, &p));
  ASSERT_TRUE(Get(attach.Get(), PR_ATTACH_NUM, &p));
  EXPECT_EQ(p.number, 1);
}

TEST_F(MapiStoreTest, NamedPropertiesAreFoundOrCreatedInOneMapForTheStore) {
  auto ask = [this](const wchar_t* name, ULONG flags, ULONG* tag) {
    MAPINAMEID id{};
    id.lpguid = const_cast<GUID*>(&PS_PUBLIC_STRINGS);
    id.ulKind = MNID_STRING;
    id.Kind.lpwstrName = const_cast<wchar_t*>(name);
    LPMAPINAMEID ids[] = {&id};
    LPSPropTagArray tags = nullptr;
    HRESULT hr = message_->GetIDsFromNames(1, ids, flags, &tags);
    *tag = tags && tags->cValues == 1 ? tags->aulPropTag[0] : 0xDEAD;
    FreeBuffer(tags);
    return hr;
  };
  ULONG tag = 0;
  EXPECT_EQ(ask(L"DisclaimerSet", 0, &tag), S_OK);  // known from the message text
  Prop p;
  ASSERT_TRUE(Get(message_.Get(), CHANGE_PROP_TYPE(tag, PT_LONG), &p));
  EXPECT_EQ(static_cast<uint32_t>(p.number), 2147493649u);

  EXPECT_EQ(ask(L"NeverSeenBefore", 0, &tag), MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(tag, PROP_TAG(PT_ERROR, 0));
  ULONG created = 0, again = 0;
  EXPECT_EQ(ask(L"NeverSeenBefore", MAPI_CREATE, &created), S_OK);
  EXPECT_GE(PROP_ID(created), 0x8000u);
  EXPECT_EQ(ask(L"NeverSeenBefore", 0, &again), S_OK);
  EXPECT_EQ(again, created);
  // Written and saved, it is written out by name.
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(created, PT_LONG);
  v.Value.l = 7;
  ASSERT_EQ(message_->SetProps(1, &v, nullptr), S_OK);
  ASSERT_EQ(message_->SaveChanges(0), S_OK);
  EXPECT_NE(WriteMessageText(record_->saved).find("named NeverSeenBefore 0x0003 7\n"),
            std::string::npos);
}

TEST_F(MapiStoreTest, AttachmentTableHandsOutEveryRowInBatches) {
  for (int i = 0; i < 1001; ++i) {
    CComPtr<IAttach> attach;
    ULONG num = 0;
    ASSERT_EQ(message_->CreateAttach(nullptr, 0, &num, attach.Out()), S_OK);
    ASSERT_EQ(Set(attach.Get(), PR_ATTACH_LONG_FILENAME_W, (L"f" + std::to_wstring(num)).c_str()),
              S_OK);
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
  }
  CComPtr<IMAPITable> table;
  ASSERT_EQ(message_->GetAttachmentTable(0, table.Out()), S_OK);
  SizedSPropTagArray(2, columns) = {2, {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME_A}};
  ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
  ULONG total = 0;
  ASSERT_EQ(table->GetRowCount(0, &total), S_OK);
  EXPECT_EQ(total, 1003u);
  std::vector<size_t> batches;
  std::string last;
  for (;;) {
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(1000, 0, &rows), S_OK);
    batches.push_back(rows->cRows);
    bool done = rows->cRows == 0;
    if (!done) {
      const SRow& row = rows->aRow[rows->cRows - 1];
      ASSERT_EQ(row.cValues, 2u);
      EXPECT_EQ(row.lpProps[0].ulPropTag, PR_ATTACH_NUM);
      last = PROP_TYPE(row.lpProps[1].ulPropTag) == PT_STRING8 ? row.lpProps[1].Value.lpszA : "?";
    }
    for (ULONG i = 0; i < rows->cRows; ++i) FreeBuffer(rows->aRow[i].lpProps);
    FreeBuffer(rows);
    if (done) break;
  }
  EXPECT_EQ(batches, (std::vector<size_t>{1000, 3, 0}));
  EXPECT_EQ(last, "f1002");
}

TEST_F(MapiStoreTest, StreamsWriteBackOnlyOnCommitAndKeepTheirObjectsAlive) {
  CComPtr<IStream> stream;
  {
    CComPtr<IAttach> attach = Open(message_.Get(), 0);
    CComPtr<IUnknown> unknown;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY, unknown.Out()),
              S_OK);
    ASSERT_EQ(unknown->QueryInterface(IID_IStream, stream.OutVoid()), S_OK);
    CComPtr<IUnknown> readOnly;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, readOnly.Out()), S_OK);
    ULONG written = 1;
    EXPECT_EQ(reinterpret_cast<IStream*>(readOnly.Get())->Write("x", 1, &written),
              STG_E_ACCESSDENIED);
    EXPECT_EQ(written, 0u);
    CComPtr<IUnknown> missing;
    EXPECT_EQ(attach->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY, missing.Out()),
              MAPI_E_NOT_FOUND);
  }
  // The attachment and message are released by the caller; the stream
  // still works on them.
  char data[8] = {};
  ULONG read = 0;
  ASSERT_EQ(stream->Read(data, sizeof data, &read), S_OK);
  EXPECT_EQ(std::string(data, read), "ABC");
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 3u);
  LARGE_INTEGER zero{};
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(stream->Write("XYZW", 4, nullptr), S_OK);
  stream = {};  // not committed: dropped
  CComPtr<IAttach> attach = Open(message_.Get(), 0);
  Prop p;
  ASSERT_TRUE(Get(attach.Get(), PR_ATTACH_DATA_BIN, &p));
  EXPECT_EQ(p.bytes, "ABC");

  CComPtr<IUnknown> unknown;
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE,
                                 unknown.Out()),
            S_OK);
  auto* created = reinterpret_cast<IStream*>(unknown.Get());
  ASSERT_EQ(created->Write("new", 3, nullptr), S_OK);
  ASSERT_EQ(created->Commit(STGC_OVERWRITE), S_OK);
  ASSERT_TRUE(Get(attach.Get(), PR_ATTACH_DATA_BIN, &p));
  EXPECT_EQ(p.bytes, "new");
  ASSERT_TRUE(Get(attach.Get(), PR_ATTACH_SIZE, &p));
  EXPECT_EQ(p.number, 3);
}

// What a move into the junk folder does through its own logon: the default
// store from the store table, the top of the personal folders, the junk
// folder made (or opened when it exists), the message moved from the folder
// its PR_PARENT_ENTRYID names.
TEST_F(MapiStoreTest, ASessionMovesAMessageIntoAFolderItMadeBelowTheTop) {
  Store().AddMessage(record_, L"");
  long logons = Store().logons, logoffs = Store().logoffs;
  auto session = CComPtr<CSession>::Attach(new CSession());
  CComPtr<IMAPITable> stores;
  ASSERT_EQ(session->GetMsgStoresTable(0, stores.Out()), S_OK);
  SizedSPropTagArray(3, columns) = {3, {PR_DISPLAY_NAME_A, PR_ENTRYID, PR_DEFAULT_STORE}};
  ASSERT_EQ(stores->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
  LPSRowSet rows = nullptr;
  ASSERT_EQ(stores->QueryRows(1, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  EXPECT_STREQ(rows->aRow[0].lpProps[0].Value.lpszA, "Personal Folders");
  EXPECT_EQ(rows->aRow[0].lpProps[2].Value.b, 1);
  CComPtr<IMsgStore> store;
  ASSERT_EQ(session->OpenMsgStore(0, rows->aRow[0].lpProps[1].Value.bin.cb,
                                  reinterpret_cast<LPENTRYID>(rows->aRow[0].lpProps[1].Value.bin.lpb),
                                  nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS, store.Out()),
            S_OK);
  FreeBuffer(rows->aRow[0].lpProps);
  FreeBuffer(rows);

  Prop subtree;
  ASSERT_TRUE(Get(store.Get(), PR_IPM_SUBTREE_ENTRYID, &subtree));
  CComPtr<IUnknown> unknown;
  ULONG type = 0;
  ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(subtree.bytes.size()),
                             reinterpret_cast<LPENTRYID>(&subtree.bytes[0]), nullptr,
                             MAPI_MODIFY | 0x200 /* MAPI_NO_CACHE */, &type, unknown.Out()),
            S_OK);
  EXPECT_EQ(type, static_cast<ULONG>(MAPI_FOLDER));
  CComPtr<IMAPIFolder> top;
  ASSERT_EQ(unknown->QueryInterface(IID_IMAPIFolder, top.OutVoid()), S_OK);
  CComPtr<IMAPIFolder> junk, again;
  char name[] = "Junk E-mail";
  ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(name), nullptr, nullptr,
                              OPEN_IF_EXISTS, junk.Out()),
            S_OK);
  char upper[] = "JUNK E-MAIL";
  ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(upper), nullptr, nullptr,
                              OPEN_IF_EXISTS, again.Out()),
            S_OK);
  Prop a, b;
  ASSERT_TRUE(Get(junk.Get(), PR_ENTRYID, &a));
  ASSERT_TRUE(Get(again.Get(), PR_ENTRYID, &b));
  EXPECT_EQ(a.bytes, b.bytes) << "the existing folder is opened, not a second one made";
  CComPtr<IMAPIFolder> collision;
  EXPECT_EQ(top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(name), nullptr, nullptr, 0,
                              collision.Out()),
            MAPI_E_COLLISION);

  Prop parent, entry;
  ASSERT_TRUE(Get(message_.Get(), PR_PARENT_ENTRYID, &parent));
  ASSERT_TRUE(Get(message_.Get(), PR_ENTRYID, &entry));
  unknown = {};
  ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(parent.bytes.size()),
                             reinterpret_cast<LPENTRYID>(&parent.bytes[0]), nullptr,
                             MAPI_BEST_ACCESS, &type, unknown.Out()),
            S_OK);
  CComPtr<IMAPIFolder> inbox;
  ASSERT_EQ(unknown->QueryInterface(IID_IMAPIFolder, inbox.OutVoid()), S_OK);
  SBinary id{static_cast<ULONG>(entry.bytes.size()), reinterpret_cast<LPBYTE>(&entry.bytes[0])};
  ENTRYLIST list{1, &id};
  EXPECT_EQ(inbox->CopyMessages(&list, nullptr, junk.Get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  EXPECT_NE(DescribeMessage(*record_).find("in folder Junk E-mail\n"), std::string::npos)
      << DescribeMessage(*record_);
  // Moved away, it is no longer in the source folder.
  EXPECT_EQ(inbox->CopyMessages(&list, nullptr, junk.Get(), 0, nullptr, MESSAGE_MOVE),
            MAPI_W_PARTIAL_COMPLETION);
  ASSERT_EQ(session->Logoff(0, 0, 0), S_OK);
  EXPECT_EQ(Store().logons, logons + 1);
  EXPECT_EQ(Store().logoffs, logoffs + 1);
}

TEST_F(MapiStoreTest, TheAllocatorFreesWholeChainsAndCountsBadFrees) {
  long before = LiveBuffers(), badBefore = BadFrees();
  void* base = nullptr;
  void* more = nullptr;
  ASSERT_EQ(AllocateBuffer(16, &base), S_OK);
  ASSERT_EQ(AllocateMore(32, base, &more), S_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 16, 0u);
  EXPECT_EQ(LiveBuffers(), before + 1);
  EXPECT_EQ(AllocateMore(8, more, &more), MAPI_E_INVALID_PARAMETER);  // not a base block
  FreeBuffer(base);
  EXPECT_EQ(LiveBuffers(), before);
  EXPECT_EQ(BadFrees(), badBefore);
  static char notOurs[64];
  FreeBuffer(notOurs + 32);
  EXPECT_EQ(BadFrees(), badBefore + 1);
}

}  // namespace
}  // namespace mapi
}  // namespace tarvixstandin
