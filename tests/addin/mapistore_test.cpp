// The stand-in MAPI store the add-in's scan tests stand on: message text in
// and out, MAPI's transactions, property types, named properties, the
// attachment table, property streams, and the counts of live objects and
// buffers that let a host see what an add-in failed to release or free.
// It is as strict as a real store: access modes, attachments locked while
// open, short reads, the table's columns and string types, OLE objects as
// storages, faults a message text asks for, and the counts of what was read.
// The bodies as the spam check and the scan notice meet them (two views of
// one plain body, the HTML body's two types, commits, one shared stream),
// and a logon of its own that moves a message into the junk folder, with
// the store's faults at each of its steps.
#include <gtest/gtest.h>

#include <windows.h>
#include <ole2.h>
#include <mapicode.h>
#include <mapitags.h>
#include <mapiutil.h>
#include <mapix.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "mapistandin.h"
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

// Turns bytes into the lowercase hex a message text holds, two digits per byte with the high
// nibble first, so "AB" gives "4142". Empty input gives "-", the form the message text uses for an
// empty value, as the attached message's subject in kSample shows, so a field is never left blank.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex.empty() ? "-" : hex;
}

// Bytes no two pieces of which look alike, so a piece out of place shows.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // Byte i is (i*7 + i/251) mod 256: 0, 7, 14 and so on. The odd step alone would repeat every 256
  // bytes. The i/251 term lifts each later run by one, so byte 251 is 222 rather than 221, and no
  // byte equals the one 256 places after it.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Four bytes, lowest first, as a little-endian 32-bit length: 9000 (0x2328) gives 28 23 00 00.
// Each char cast keeps only the low eight bits of its shift.
std::string Le32(uint32_t value) {
  return std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                     static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

// An OLE object (attachment 0), binary data (1), an attached message (2)
// and an attachment without data (3).
std::string OleSample(const std::string& native) {
  // The native bytes go in hex under the object-typed data tag 0x3701000D, so attachment 0 can
  // only be opened as a storage. Attachment 3 carries a method but no data. The deletion test uses
  // it as one it can always delete, and the OLE test as data that is not found.
  return "message\n"
         "  attach\n"
         "    prop 0x37050003 6\n"
         "    prop 0x3707001F 7061636b6167652e62696e\n"  // package.bin
         "    prop 0x3701000D " + Hex(native) + "\n"
         "  end\n"
         "  attach\n"
         "    prop 0x37050003 1\n"
         "    prop 0x37010102 414243\n"
         "  end\n"
         "  attach\n"
         "    prop 0x37050003 5\n"
         "    message\n"
         "    end\n"
         "  end\n"
         "  attach\n"
         "    prop 0x37050003 1\n"
         "  end\n"
         "end\n";
}

// The rows of one QueryRows call, freed as its caller frees them.
struct RowSet {
  // QueryRows fills this through &rows and leaves it null when the call fails, so the destructor
  // and size() both treat null as no rows.
  LPSRowSet rows = nullptr;
  RowSet() = default;
  RowSet(const RowSet&) = delete;
  // Frees each row's property array before the row set that holds the pointers to them; in the
  // other order the row pointers would be read from freed memory. Copying is deleted so no two
  // RowSets free the same rows.
  ~RowSet() {
    if (!rows) return;
    for (ULONG i = 0; i < rows->cRows; ++i) FreeBuffer(rows->aRow[i].lpProps);
    FreeBuffer(rows);
  }
  // Gives 0 for a failed QueryRows, so a loop over size() simply skips it; the fault test relies
  // on this when a faulted call leaves rows null.
  ULONG size() const { return rows ? rows->cRows : 0; }
  const SRow& operator[](ULONG i) const { return rows->aRow[i]; }
};

// Each test starts from kSample, read in as the store's saved message m1, with message_ open on
// it. TearDown compares the live objects and buffers with the counts taken before message_ was
// made, so anything a test leaves alive or unfreed fails that test.
class MapiStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Store faults belong to the one global store, so a fault left by an earlier test is cleared
    // before anything is opened here, and again in TearDown.
    Store().SetFault("all", L"", false);
    // Counted before message_ exists and compared after it is released, so the fixture's own
    // message balances out and only the test's objects remain.
    objects_ = LiveObjects();
    buffers_ = LiveBuffers();
    record_ = std::make_shared<MessageRecord>();
    std::string error;
    // The text goes into saved, the store's copy. message_ works on a copy of its own, which is
    // why the tests need SaveChanges before a change reaches record_->saved.
    ASSERT_TRUE(ReadMessageText(kSample, &record_->saved, &error)) << error;
    record_->entryId = L"m1";
    message_ = CComPtr<CMessage>::Attach(new CMessage(record_));
  }
  void TearDown() override {
    Store().SetFault("all", L"", false);
    // Released first: while message_ is held, the message and whatever it keeps would count as
    // objects left alive.
    message_ = {};
    EXPECT_EQ(LiveObjects(), objects_) << "objects left alive";
    EXPECT_EQ(LiveBuffers(), buffers_) << "buffers left";
  }

  // One property of an object, as the add-in reads it.
  static bool Get(IMAPIProp* object, ULONG tag, Prop* out) {
    // A one-tag array on the stack. GetProps allocates the values array, which is freed below
    // whatever the outcome.
    SizedSPropTagArray(1, tags) = {1, {tag}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    HRESULT hr = object->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    // Found only for a successful call that returns exactly one value that is not a PT_ERROR
    // placeholder. A missing property gives the warning MAPI_W_ERRORS_RETURNED, which SUCCEEDED
    // accepts, so the PT_ERROR check is what turns that case into not found.
    bool found = SUCCEEDED(hr) && count == 1 && PROP_TYPE(values->ulPropTag) != PT_ERROR;
    if (found) {
      out->tag = values->ulPropTag;
      // Switches on the type asked for, not the type returned. A PR_BODY_A request copies lpszA
      // into bytes, a PT_UNICODE one copies into text. Any other type fills only out->tag.
      switch (PROP_TYPE(tag)) {
        case PT_LONG: out->number = values->Value.l; break;
        case PT_UNICODE: out->text = values->Value.lpszW; break;
        case PT_STRING8: out->bytes = values->Value.lpszA; break;
        case PT_BINARY:
          out->bytes.assign(reinterpret_cast<char*>(values->Value.bin.lpb), values->Value.bin.cb);
          break;
      }
    }
    // Freed on both outcomes, so a lookup that found nothing leaves no buffer for TearDown to
    // count.
    FreeBuffer(values);
    return found;
  }
  // Writes one UTF-16 value. With a null problem array, a refusal shows only in the HRESULT
  // returned.
  static HRESULT Set(IMAPIProp* object, ULONG tag, const wchar_t* text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<wchar_t*>(text);
    return object->SetProps(1, &v, nullptr);
  }
  // Opens with MAPI_BEST_ACCESS, so the attachment is writable only when its message is. A failure
  // is recorded by EXPECT and an empty pointer comes back, which later steps then meet as a null.
  CComPtr<IAttach> Open(IMessage* message, ULONG num) {
    CComPtr<IAttach> attach;
    EXPECT_EQ(message->OpenAttach(num, nullptr, MAPI_BEST_ACCESS, attach.Out()), S_OK);
    return attach;
  }
  // Asks for the attached message behind PR_ATTACH_DATA_OBJ as IMessage with MAPI_MODIFY. The
  // IUnknown out-parameter already holds that interface, so it is reinterpreted rather than
  // queried again.
  static CComPtr<IMessage> Embedded(IAttach* attach) {
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY, unknown.Out()),
              S_OK);
    return CComPtr<IMessage>(reinterpret_cast<IMessage*>(unknown.Get()));
  }
  // Looks the subject up by id alone, so it is found whichever string type it was saved as.
  // "(none)" marks a saved message without one, which the body tests check.
  static std::wstring SavedSubject(const MessageData& data) {
    const Prop* p = FindProp(data.props, PROP_ID(PR_SUBJECT_W));
    return p ? p->text : L"(none)";
  }
  // Every write an object offers answers S_OK when it was opened for
  // writing and MAPI_E_NO_ACCESS when not; for a message that includes
  // opening an attachment with MAPI_MODIFY, making one and deleting one. A
  // refused write changes nothing.
  static void ExpectWrites(IMAPIProp* object, bool writable, const std::string& what) {
    // The one result every write must give for this object: S_OK when writable, MAPI_E_NO_ACCESS
    // when not.
    HRESULT want = writable ? S_OK : MAPI_E_NO_ACCESS;
    Prop before, after;
    // Records whether the property was there at all, so a refused SetProps can be checked to leave
    // it present or absent just as before.
    bool had = Get(object, PR_DISPLAY_NAME_W, &before);
    EXPECT_EQ(Set(object, PR_DISPLAY_NAME_W, L"changed"), want) << what << ": SetProps";
    EXPECT_EQ(Get(object, PR_DISPLAY_NAME_W, &after) && after.text == L"changed", writable)
        << what << ": the value after SetProps";
    if (!writable) {
      EXPECT_EQ(Get(object, PR_DISPLAY_NAME_W, &after), had) << what;
    }
    SizedSPropTagArray(1, tags) = {1, {PR_DISPLAY_NAME_W}};
    EXPECT_EQ(object->DeleteProps(reinterpret_cast<LPSPropTagArray>(&tags), nullptr), want)
        << what << ": DeleteProps";
    CComPtr<IUnknown> stream;
    // MAPI_CREATE comes with MAPI_MODIFY, so a missing PR_BODY_W is no reason to fail. Only the
    // object's access mode decides the result.
    EXPECT_EQ(object->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                                   stream.Out()),
              want)
        << what << ": OpenProperty with MAPI_MODIFY";
    // Released before the attachment calls, so no stream of the object is open while its
    // attachments are touched.
    stream = {};
    CComPtr<IMessage> message;
    // Only a message answers IID_IMessage; an attachment skips the attachment writes.
    if (SUCCEEDED(object->QueryInterface(IID_IMessage, message.OutVoid()))) {
      CComPtr<IAttach> attach;
      EXPECT_EQ(message->OpenAttach(0, nullptr, MAPI_MODIFY, attach.Out()), want)
          << what << ": OpenAttach with MAPI_MODIFY";
      // Released before DeleteAttach(0). An attachment with anything opened from it still alive
      // refuses deletion, as the deletion test shows, and that would give MAPI_E_NO_ACCESS even on
      // a writable message.
      attach = {};
      EXPECT_EQ(message->CreateAttach(nullptr, 0, nullptr, attach.Out()), want)
          << what << ": CreateAttach";
      attach = {};
      EXPECT_EQ(message->DeleteAttach(0, 0, nullptr, 0), want) << what << ": DeleteAttach";
    }
    // Saved with KEEP_OPEN_READWRITE, the flag that leaves a writable message writable after its
    // save, as the access test's cases show.
    EXPECT_EQ(object->SaveChanges(KEEP_OPEN_READWRITE), want) << what << ": SaveChanges";
  }
  // A store message of its own, read from a message text.
  static std::shared_ptr<MessageRecord> Record(const std::string& text) {
    // A record of its own with no entry id. A text that fails to read fails the test, yet the
    // record is still returned, possibly empty.
    auto record = std::make_shared<MessageRecord>();
    std::string error;
    EXPECT_TRUE(ReadMessageText(text, &record->saved, &error)) << error;
    return record;
  }
  // Opens a new message object over the record each time it is called. Whether the object is
  // writable follows the record's support mask, as the access test shows by setting the mask
  // first.
  static CComPtr<CMessage> OpenRecord(const std::shared_ptr<MessageRecord>& record) {
    return CComPtr<CMessage>::Attach(new CMessage(record));
  }
  // Opens a property as interface iid and returns it as I. On failure the tag and flags are logged
  // in hex and an empty pointer comes back.
  template <typename I>
  static CComPtr<I> OpenAs(IMAPIProp* object, ULONG tag, const IID& iid, ULONG flags) {
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(object->OpenProperty(tag, &iid, 0, flags, unknown.Out()), S_OK)
        << std::hex << "tag 0x" << tag << " flags 0x" << flags;
    return CComPtr<I>(reinterpret_cast<I*>(unknown.Get()));
  }
  // Reads to the end in pieces of `piece` bytes; the sizes each Read gave
  // and the result of the last one.
  static std::string ReadAll(IStream* stream, std::vector<ULONG>* sizes = nullptr,
                             HRESULT* last = nullptr, ULONG piece = 65536) {
    // Asks for at most `piece` bytes per call. The stream may give fewer, and the loop has to
    // accept that.
    std::string bytes;
    std::vector<char> buffer(piece);
    for (;;) {
      // Preset to nonzero, so a failing Read that does not set the count to 0 is caught by the
      // check below.
      ULONG read = 0xFFFF;
      HRESULT hr = stream->Read(buffer.data(), piece, &read);
      // Overwritten on every call, so *last ends as the result of the call that stopped the loop:
      // S_OK for the empty read at the end, or the failure.
      if (last) *last = hr;
      if (FAILED(hr)) {
        EXPECT_EQ(read, 0u);
        break;
      }
      EXPECT_EQ(hr, S_OK);
      // The final 0 is recorded too; the streaming test expects it as the last size.
      if (sizes) sizes->push_back(read);
      // Only a read of nothing ends the loop. A short read does not, so reading goes on after one.
      if (read == 0) break;
      bytes.append(buffer.data(), read);
    }
    return bytes;
  }

  // Live object and buffer counts taken in SetUp and compared in TearDown.
  long objects_ = 0, buffers_ = 0;
  std::shared_ptr<MessageRecord> record_;
  CComPtr<CMessage> message_;
};

// Writing, reading back and writing again must give the same text, so WriteMessageText and
// ReadMessageText agree on every form kSample uses.
TEST_F(MapiStoreTest, MessageTextReadsBackAsWritten) {
  std::string written = WriteMessageText(record_->saved);
  MessageData again;
  std::string error;
  ASSERT_TRUE(ReadMessageText(written, &again, &error)) << error;
  EXPECT_EQ(WriteMessageText(again), written);
  // Values kept exactly: the text, the 32-bit number, the named property,
  // the empty text and the nested attachment's bytes.
  EXPECT_NE(written.find("prop 0x0037001F 48c3a46c6c6f\n"), std::string::npos) << written;
  // 4294967295 is written back as the unsigned number it was read as, though GetProps below gives
  // it as the signed -1 of a PT_LONG.
  EXPECT_NE(written.find("prop 0x0E070003 4294967295\n"), std::string::npos) << written;
  EXPECT_NE(written.find("named DisclaimerSet 0x0003 2147493649\n"), std::string::npos) << written;
  EXPECT_NE(written.find("      prop 0x0037001F -\n"), std::string::npos) << written;
  EXPECT_NE(written.find("        prop 0x37010102 58354f\n"), std::string::npos) << written;
  // Through GetProps, the UTF-8 bytes of the text come back as UTF-16.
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
      {"message\n  fault\nend\n", "line 2: no message fault"},
      {"message\n  fault open-attach\nend\n", "line 2: no message fault"},
      {"message\n  fault query-rows\nend\n", "line 2: fault query-rows takes"},
      {"message\n  fault query-rows 0\nend\n", "line 2: fault query-rows takes"},
      {"message\n  fault query-rows 2x\nend\n", "line 2: fault query-rows takes"},
      {"message\n  fault attachment-table 1\nend\n", "line 2: no message fault"},
      {"message\n  attach\n    fault attachment-table\n  end\nend\n",
       "line 3: no attachment fault"},
      {"message\n  attach\n    fault read-after -1\n  end\nend\n",
       "line 3: fault read-after takes"},
      {"message\n  prop 0x3701000D 00\nend\n", "line 2: object data outside"},
      {"message\n  attach\n    prop 0x0037000D 00\n  end\nend\n", "line 3: bad property"},
      {"message\n  attach\n    prop 0x3701000D 0g\n  end\nend\n", "line 3: bad property"},
      {"message\n  attach\n    prop 0x37010102 00\n    message\n    end\n  end\nend\n",
       "line 5: an attachment with data and an attached message"},
      {"message\n  attach\n    message\n    end\n    prop 0x3701000D 00\n  end\nend\n",
       "line 5: an attachment with data and an attached message"},
  };
  // Each case must fail, and its error must start with the expected text. rfind(prefix, 0) is 0
  // only for a match at the very start, so the line number inside the prefix is checked too. Among
  // the cases are an odd count of hex digits, a non-hex digit, a type the store does not keep, a
  // number over 32 bits, a fault missing its count or given a bad one, and an attachment with both
  // data and an attached message in either order.
  for (const Case& c : cases) {
    MessageData data;
    std::string error;
    EXPECT_FALSE(ReadMessageText(c.text, &data, &error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
  }
  // Nesting: 1024 messages deep is read, 1025 is refused.
  for (int depth : {1024, 1025}) {
    std::string text;
    // Depth 2 gives "message\nattach\nmessage\n" then "end\nend\nend\n": each level below the top
    // adds an attach and a message, so it also adds two ends. 1024 nested messages are read; 1025
    // are refused.
    for (int i = 0; i < depth; ++i) text += i ? "attach\nmessage\n" : "message\n";
    for (int i = 0; i < depth; ++i) text += i ? "end\nend\n" : "end\n";
    MessageData data;
    std::string error;
    EXPECT_EQ(ReadMessageText(text, &data, &error), depth == 1024) << depth << ": " << error;
  }
}

TEST_F(MapiStoreTest, ChangesReachTheStoreOnlyWhenEveryLevelIsSaved) {
  // A change of the inner message, saved into its attachment, which is
  // saved into the message: the store sees it with the message's save.
  {
    // Attachment 1 holds the attached message. Its own attachment 0 is deleted here, and its
    // subject changed.
    CComPtr<IAttach> outer = Open(message_.Get(), 1);
    CComPtr<IMessage> inner = Embedded(outer.Get());
    ASSERT_EQ(inner->DeleteAttach(0, 0, nullptr, 0), S_OK);
    ASSERT_EQ(Set(inner.Get(), PR_SUBJECT_W, L"cleaned"), S_OK);
    // FORCE_SAVE of the inner message writes only into its attachment. The store's saved record
    // still has the nested attachment.
    ASSERT_EQ(inner->SaveChanges(FORCE_SAVE), S_OK);
    EXPECT_TRUE(record_->saved.attachments[1].embedded[0].attachments.size() == 1);
    // Saving the attachment writes into message_'s working copy, still not into record_->saved.
    ASSERT_EQ(outer->SaveChanges(0), S_OK);
    EXPECT_TRUE(record_->saved.attachments[1].embedded[0].attachments.size() == 1)
        << "saved to the store before the message was";
  }
  ASSERT_EQ(Set(message_.Get(), PR_SUBJECT_W, L"new subject"), S_OK);
  // Set but not saved, so the store still holds kSample's subject.
  EXPECT_EQ(SavedSubject(record_->saved), L"H\u00e4llo");
  ASSERT_EQ(message_->DeleteAttach(0, 0, nullptr, 0), S_OK);
  // The first call removed attachment 0 from the working copy, so asking for the same number again
  // gives MAPI_E_NOT_FOUND.
  EXPECT_EQ(message_->DeleteAttach(0, 0, nullptr, 0), MAPI_E_NOT_FOUND);
  ASSERT_EQ(message_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(SavedSubject(record_->saved), L"new subject");
  // Only the former attachment 1 is left, now first in the saved list, and it carries the inner
  // changes saved at both levels.
  ASSERT_EQ(record_->saved.attachments.size(), 1u);
  const MessageData& inner = record_->saved.attachments[0].embedded.at(0);
  EXPECT_EQ(SavedSubject(inner), L"cleaned");
  EXPECT_TRUE(inner.attachments.empty());
  // Only the message's own saves are recorded. The attachment's and the inner message's saves
  // above left saveFlags alone.
  EXPECT_EQ(record_->saveFlags, std::vector<ULONG>{KEEP_OPEN_READWRITE});
}

TEST_F(MapiStoreTest, InjectedSaveFailuresLeaveTheStoreUnchanged) {
  // With one failure asked for, the first SaveChanges fails and the second goes through, as the
  // checks below show.
  record_->saveFailures = 1;
  ASSERT_EQ(Set(message_.Get(), PR_SUBJECT_W, L"changed"), S_OK);
  EXPECT_EQ(message_->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_CALL_FAILED);
  EXPECT_EQ(SavedSubject(record_->saved), L"H\u00e4llo");
  // The change is still pending in the open message, so the next save stores it, even with flags
  // 0.
  EXPECT_EQ(message_->SaveChanges(0), S_OK);
  EXPECT_EQ(SavedSubject(record_->saved), L"changed");
  EXPECT_EQ(record_->failedSaves, 1);
  // Failed attempts are recorded with their flags too: 0x2 for the failed KEEP_OPEN_READWRITE
  // save, then 0 for the save that went through.
  EXPECT_EQ(record_->saveFlags, (std::vector<ULONG>{KEEP_OPEN_READWRITE, 0}));
  EXPECT_NE(DescribeMessage(*record_).find("saves: 0x2 0x0 (1 failed)"), std::string::npos)
      << DescribeMessage(*record_);
}

TEST_F(MapiStoreTest, PropertiesConvertAndMissingOnesComeBackAsErrors) {
  Prop p;
  // The body is kept as UTF-16 and asked for as PT_STRING8, so GetProps converts it, and Get
  // copies it from lpszA.
  ASSERT_TRUE(Get(message_.Get(), PR_BODY_A, &p));  // stored as UTF-16
  EXPECT_EQ(p.bytes, "Body");
  // The entry id, set as the wide text m1, reads as the two bytes "m1".
  ASSERT_TRUE(Get(message_.Get(), PR_ENTRYID, &p));
  EXPECT_EQ(p.bytes, "m1");
  // The support mask comes from the record, and the default mask has STORE_RTF_OK set.
  ASSERT_TRUE(Get(message_.Get(), PR_STORE_SUPPORT_MASK, &p));
  EXPECT_TRUE(p.number & STORE_RTF_OK);
  // A missing property among present ones: PT_ERROR in its place.
  SizedSPropTagArray(2, tags) = {2, {PR_SENDER_NAME_W, PR_SUBJECT_W}};
  // Two tags, the first missing. The call warns with MAPI_W_ERRORS_RETURNED but still returns both
  // values in the order asked, the missing one as PT_ERROR holding MAPI_E_NOT_FOUND.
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
  // Reached through attachment 1, the attached message has no entry id, while the attachment
  // reports its number 1.
  CComPtr<IMessage> inner = Embedded(attach.Get());
  EXPECT_FALSE(Get(inner.Get(), PR_ENTRYID, &p));
  ASSERT_TRUE(Get(attach.Get(), PR_ATTACH_NUM, &p));
  EXPECT_EQ(p.number, 1);
}

TEST_F(MapiStoreTest, NamedPropertiesAreFoundOrCreatedInOneMapForTheStore) {
  // Asks for one string name in PS_PUBLIC_STRINGS. 0xDEAD is the marker left when no single tag
  // came back, so a failed call cannot pass for a tag.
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
  // DisclaimerSet comes from the named line of kSample, so it is known without MAPI_CREATE.
  EXPECT_EQ(ask(L"DisclaimerSet", 0, &tag), S_OK);  // known from the message text
  Prop p;
  // The tag is given PT_LONG before reading, so the check does not depend on the type the returned
  // tag carries. Taken as unsigned, the value reads back as 2147493649.
  ASSERT_TRUE(Get(message_.Get(), CHANGE_PROP_TYPE(tag, PT_LONG), &p));
  EXPECT_EQ(static_cast<uint32_t>(p.number), 2147493649u);

  // Unknown and not to be created: the call warns, and its slot is PT_ERROR with id 0.
  EXPECT_EQ(ask(L"NeverSeenBefore", 0, &tag), MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(tag, PROP_TAG(PT_ERROR, 0));
  ULONG created = 0, again = 0;
  EXPECT_EQ(ask(L"NeverSeenBefore", MAPI_CREATE, &created), S_OK);
  // Created names get ids of 0x8000 and above.
  EXPECT_GE(PROP_ID(created), 0x8000u);
  EXPECT_EQ(ask(L"NeverSeenBefore", 0, &again), S_OK);
  // Asked again without MAPI_CREATE, the same tag comes back, so the name is kept in one map
  // rather than made anew per call.
  EXPECT_EQ(again, created);
  // Written and saved, it is written out by name.
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(created, PT_LONG);
  v.Value.l = 7;
  ASSERT_EQ(message_->SetProps(1, &v, nullptr), S_OK);
  ASSERT_EQ(message_->SaveChanges(0), S_OK);
  // Saved, the property is written under its name and type, as a named line with the value 7.
  EXPECT_NE(WriteMessageText(record_->saved).find("named NeverSeenBefore 0x0003 7\n"),
            std::string::npos);
}

TEST_F(MapiStoreTest, AttachmentTableHandsOutEveryRowInBatches) {
  // 1001 new attachments plus kSample's two make 1003 rows: one full batch of 1000 and a short one
  // of 3.
  for (int i = 0; i < 1001; ++i) {
    CComPtr<IAttach> attach;
    ULONG num = 0;
    // New attachments are numbered after the existing 0 and 1, so num runs from 2 to 1002, and the
    // last name is f1002.
    ASSERT_EQ(message_->CreateAttach(nullptr, 0, &num, attach.Out()), S_OK);
    ASSERT_EQ(Set(attach.Get(), PR_ATTACH_LONG_FILENAME_W, (L"f" + std::to_wstring(num)).c_str()),
              S_OK);
    // Saved so that it joins the table; an unsaved attachment is not in it, as the first-save test
    // shows.
    ASSERT_EQ(attach->SaveChanges(0), S_OK);
  }
  CComPtr<IMAPITable> table;
  ASSERT_EQ(message_->GetAttachmentTable(0, table.Out()), S_OK);
  // The name is asked for as PT_STRING8 in a table opened without MAPI_UNICODE, so rows give 8-bit
  // text.
  SizedSPropTagArray(2, columns) = {2, {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME_A}};
  ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
  ULONG total = 0;
  ASSERT_EQ(table->GetRowCount(0, &total), S_OK);
  EXPECT_EQ(total, 1003u);
  std::vector<size_t> batches;
  std::string last;
  for (;;) {
    LPSRowSet rows = nullptr;
    // Asking for 1000 each time gives 1000, then the 3 left, then 0, and the empty batch ends the
    // loop.
    ASSERT_EQ(table->QueryRows(1000, 0, &rows), S_OK);
    batches.push_back(rows->cRows);
    bool done = rows->cRows == 0;
    if (!done) {
      const SRow& row = rows->aRow[rows->cRows - 1];
      ASSERT_EQ(row.cValues, 2u);
      EXPECT_EQ(row.lpProps[0].ulPropTag, PR_ATTACH_NUM);
      // Only the last row of each batch is kept. "?" marks a name that came in some other type.
      last = PROP_TYPE(row.lpProps[1].ulPropTag) == PT_STRING8 ? row.lpProps[1].Value.lpszA : "?";
    }
    // Each row's properties first, then the set itself, as RowSet frees them.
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
    // Attachment 0 of kSample holds the bytes ABC.
    CComPtr<IAttach> attach = Open(message_.Get(), 0);
    CComPtr<IUnknown> unknown;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY, unknown.Out()),
              S_OK);
    // Taken as IStream by QueryInterface, the stream holds a reference of its own, so it outlives
    // the attachment released at the end of this block.
    ASSERT_EQ(unknown->QueryInterface(IID_IStream, stream.OutVoid()), S_OK);
    CComPtr<IUnknown> readOnly;
    // A second stream on the same property, opened without MAPI_MODIFY. Its Write is refused with
    // STG_E_ACCESSDENIED and reports 0 bytes written.
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, readOnly.Out()), S_OK);
    ULONG written = 1;
    EXPECT_EQ(reinterpret_cast<IStream*>(readOnly.Get())->Write("x", 1, &written),
              STG_E_ACCESSDENIED);
    EXPECT_EQ(written, 0u);
    CComPtr<IUnknown> missing;
    // The attachment has no PR_BODY_W, and without MAPI_CREATE there is nothing to open.
    EXPECT_EQ(attach->OpenProperty(PR_BODY_W, &IID_IStream, 0, MAPI_MODIFY, missing.Out()),
              MAPI_E_NOT_FOUND);
  }
  // The attachment and message are released by the caller; the stream
  // still works on them.
  EXPECT_EQ(ReadAll(stream.Get()), "ABC");
  // Stat gives the size of the property value, 3 bytes; STATFLAG_NONAME means no name is allocated
  // for the caller to free.
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 3u);
  LARGE_INTEGER zero{};
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  // Overwrites from the start: four bytes where there were three, not committed.
  ASSERT_EQ(stream->Write("XYZW", 4, nullptr), S_OK);
  // Released without Commit, so the write is dropped and the attachment still holds ABC.
  stream = {};  // not committed: dropped
  CComPtr<IAttach> attach = Open(message_.Get(), 0);
  Prop p;
  ASSERT_TRUE(Get(attach.Get(), PR_ATTACH_DATA_BIN, &p));
  EXPECT_EQ(p.bytes, "ABC");

  CComPtr<IUnknown> unknown;
  // MAPI_CREATE starts the stream empty whatever the property held, so the three bytes written are
  // the whole value.
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE,
                                 unknown.Out()),
            S_OK);
  auto* created = reinterpret_cast<IStream*>(unknown.Get());
  ASSERT_EQ(created->Write("new", 3, nullptr), S_OK);
  // Commit writes the stream into the attachment's value, and PR_ATTACH_SIZE follows it to 3.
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
  // With an empty folder name the message is placed in the Inbox, as the read-only folder test
  // checks through FolderName, so its PR_PARENT_ENTRYID names a folder the session can open.
  Store().AddMessage(record_, L"");
  // Counted before the session is made, so exactly one logon and one logoff of this test's own are
  // checked at the end.
  long logons = Store().logons, logoffs = Store().logoffs;
  auto session = CComPtr<CSession>::Attach(new CSession());
  CComPtr<IMAPITable> stores;
  ASSERT_EQ(session->GetMsgStoresTable(0, stores.Out()), S_OK);
  SizedSPropTagArray(3, columns) = {3, {PR_DISPLAY_NAME_A, PR_ENTRYID, PR_DEFAULT_STORE}};
  ASSERT_EQ(stores->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
  // Row by row: the archive, which is not the default store, comes first.
  LPSRowSet rows = nullptr;
  // One row per call, as the add-in walks the table. The first row is the archive, which is not
  // the default store and cannot be opened.
  ASSERT_EQ(stores->QueryRows(1, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  EXPECT_STREQ(rows->aRow[0].lpProps[0].Value.lpszA, "Online Archive");
  EXPECT_EQ(rows->aRow[0].lpProps[2].Value.b, 0);
  CComPtr<IMsgStore> archive;
  EXPECT_EQ(session->OpenMsgStore(0, rows->aRow[0].lpProps[1].Value.bin.cb,
                                  reinterpret_cast<LPENTRYID>(rows->aRow[0].lpProps[1].Value.bin.lpb),
                                  nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS, archive.Out()),
            MAPI_E_NOT_FOUND);
  // Each row's property array is freed before the row set, every time a set is done with.
  FreeBuffer(rows->aRow[0].lpProps);
  FreeBuffer(rows);
  ASSERT_EQ(stores->QueryRows(1, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  EXPECT_STREQ(rows->aRow[0].lpProps[0].Value.lpszA, "Personal Folders");
  EXPECT_EQ(rows->aRow[0].lpProps[2].Value.b, 1);
  CComPtr<IMsgStore> store;
  // The second row is the default store, and it opens.
  ASSERT_EQ(session->OpenMsgStore(0, rows->aRow[0].lpProps[1].Value.bin.cb,
                                  reinterpret_cast<LPENTRYID>(rows->aRow[0].lpProps[1].Value.bin.lpb),
                                  nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS, store.Out()),
            S_OK);
  FreeBuffer(rows->aRow[0].lpProps);
  FreeBuffer(rows);

  Prop subtree;
  // The top of the personal folders comes as a binary entry id property.
  ASSERT_TRUE(Get(store.Get(), PR_IPM_SUBTREE_ENTRYID, &subtree));
  CComPtr<IUnknown> unknown;
  ULONG type = 0;
  // Opened for writing with the flag labelled MAPI_NO_CACHE, as the add-in opens it. The type must
  // come back as a folder.
  ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(subtree.bytes.size()),
                             reinterpret_cast<LPENTRYID>(&subtree.bytes[0]), nullptr,
                             MAPI_MODIFY | 0x200 /* MAPI_NO_CACHE */, &type, unknown.Out()),
            S_OK);
  EXPECT_EQ(type, static_cast<ULONG>(MAPI_FOLDER));
  CComPtr<IMAPIFolder> top;
  ASSERT_EQ(unknown->QueryInterface(IID_IMAPIFolder, top.OutVoid()), S_OK);
  CComPtr<IMAPIFolder> junk, again;
  char name[] = "Junk E-mail";
  // With OPEN_IF_EXISTS, the first call makes the folder. The name goes through LPTSTR as 8-bit
  // text.
  ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(name), nullptr, nullptr,
                              OPEN_IF_EXISTS, junk.Out()),
            S_OK);
  char upper[] = "JUNK E-MAIL";
  // The same name in capitals opens the folder made above: the equal entry ids show that names
  // compare without regard to letter case.
  ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(upper), nullptr, nullptr,
                              OPEN_IF_EXISTS, again.Out()),
            S_OK);
  Prop a, b;
  ASSERT_TRUE(Get(junk.Get(), PR_ENTRYID, &a));
  ASSERT_TRUE(Get(again.Get(), PR_ENTRYID, &b));
  EXPECT_EQ(a.bytes, b.bytes) << "the existing folder is opened, not a second one made";
  CComPtr<IMAPIFolder> collision;
  // Without OPEN_IF_EXISTS, a name already there is a collision.
  EXPECT_EQ(top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(name), nullptr, nullptr, 0,
                              collision.Out()),
            MAPI_E_COLLISION);

  Prop parent, entry;
  ASSERT_TRUE(Get(message_.Get(), PR_PARENT_ENTRYID, &parent));
  ASSERT_TRUE(Get(message_.Get(), PR_ENTRYID, &entry));
  unknown = {};
  // The source is the folder named by the message's PR_PARENT_ENTRYID, opened with
  // MAPI_BEST_ACCESS.
  ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(parent.bytes.size()),
                             reinterpret_cast<LPENTRYID>(&parent.bytes[0]), nullptr,
                             MAPI_BEST_ACCESS, &type, unknown.Out()),
            S_OK);
  CComPtr<IMAPIFolder> inbox;
  ASSERT_EQ(unknown->QueryInterface(IID_IMAPIFolder, inbox.OutVoid()), S_OK);
  // The entry id as an ENTRYLIST of one. The list points into entry.bytes, which lives to the end
  // of the test.
  SBinary id{static_cast<ULONG>(entry.bytes.size()), reinterpret_cast<LPBYTE>(&entry.bytes[0])};
  ENTRYLIST list{1, &id};
  // MESSAGE_MOVE takes the message out of the source, and the description then names the junk
  // folder. A second move finds nothing to move and warns.
  EXPECT_EQ(inbox->CopyMessages(&list, nullptr, junk.Get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  EXPECT_NE(DescribeMessage(*record_).find("in folder Junk E-mail\n"), std::string::npos)
      << DescribeMessage(*record_);
  // Moved away, it is no longer in the source folder.
  EXPECT_EQ(inbox->CopyMessages(&list, nullptr, junk.Get(), 0, nullptr, MESSAGE_MOVE),
            MAPI_W_PARTIAL_COMPLETION);
  // One Logoff, matching the one logon counted for the session.
  ASSERT_EQ(session->Logoff(0, 0, 0), S_OK);
  EXPECT_EQ(Store().logons, logons + 1);
  EXPECT_EQ(Store().logoffs, logoffs + 1);
}

TEST_F(MapiStoreTest, TheAllocatorFreesWholeChainsAndCountsBadFrees) {
  // Taken first, so buffers held elsewhere do not count against this test.
  long before = LiveBuffers(), badBefore = BadFrees();
  void* base = nullptr;
  void* more = nullptr;
  ASSERT_EQ(AllocateBuffer(16, &base), S_OK);
  // A block linked to base. It is freed with base and not counted as a live buffer of its own, so
  // the count rises by one only.
  ASSERT_EQ(AllocateMore(32, base, &more), S_OK);
  // Blocks start on 16-byte boundaries.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 16, 0u);
  EXPECT_EQ(LiveBuffers(), before + 1);
  // AllocateMore needs a base block as its parent. A linked block is refused with
  // MAPI_E_INVALID_PARAMETER.
  EXPECT_EQ(AllocateMore(8, more, &more), MAPI_E_INVALID_PARAMETER);  // not a base block
  // Freeing the base frees its linked block too. The count goes back to where it was, with no bad
  // free recorded.
  FreeBuffer(base);
  EXPECT_EQ(LiveBuffers(), before);
  EXPECT_EQ(BadFrees(), badBefore);
  static char notOurs[64];
  // A pointer the allocator never gave, here inside a static array, is counted as a bad free
  // instead of being freed.
  FreeBuffer(notOurs + 32);
  EXPECT_EQ(BadFrees(), badBefore + 1);
}

TEST_F(MapiStoreTest, WritesAreRefusedOnWhatWasOpenedReadOnly) {
  using Opener = std::function<CComPtr<IMAPIProp>(const std::shared_ptr<MessageRecord>&)>;
  // A support mask under which a store message opens writable; the cases add flags to it or take
  // them away.
  const ULONG kWritable = 0x00040D19;
  // Sets the record's support mask, then opens the message itself.
  auto storeMessage = [](ULONG mask) -> Opener {
    return [mask](const std::shared_ptr<MessageRecord>& record) {
      record->supportMask = mask;
      return CComPtr<IMAPIProp>(OpenRecord(record).Get());
    };
  };
  // Registers the record under a fixed entry id and opens it by id through the store with the
  // given flags. The object must answer as IMAPIProp; otherwise the pointer stays empty and the
  // case fails on the ASSERT below.
  auto byEntryId = [](ULONG flags) -> Opener {
    return [flags](const std::shared_ptr<MessageRecord>& record) {
      record->entryId = L"opened-by-id";
      Store().AddMessage(record, L"");
      CComPtr<IUnknown> unknown;
      ULONG type = 0;
      EXPECT_EQ(CMsgStore::OpenById("opened-by-id", flags, &type, unknown.Out()), S_OK);
      CComPtr<IMAPIProp> object;
      if (unknown) unknown->QueryInterface(IID_IMAPIProp, object.OutVoid());
      return object;
    };
  };
  // Opens attachment 0 with the given flags under the given mask.
  auto attachment = [](ULONG mask, ULONG flags) -> Opener {
    return [mask, flags](const std::shared_ptr<MessageRecord>& record) {
      record->supportMask = mask;
      CComPtr<IAttach> attach;
      EXPECT_EQ(OpenRecord(record)->OpenAttach(0, nullptr, flags, attach.Out()), S_OK);
      return CComPtr<IMAPIProp>(attach.Get());
    };
  };
  // Opens attachment 1 with MAPI_BEST_ACCESS, then its attached message with the given flags. The
  // message's own flags decide whether it can be written.
  auto attachedMessage = [](ULONG flags) -> Opener {
    return [flags](const std::shared_ptr<MessageRecord>& record) {
      CComPtr<IAttach> attach;
      EXPECT_EQ(OpenRecord(record)->OpenAttach(1, nullptr, MAPI_BEST_ACCESS, attach.Out()), S_OK);
      return CComPtr<IMAPIProp>(
          OpenAs<IMessage>(attach.Get(), PR_ATTACH_DATA_OBJ, IID_IMessage, flags).Get());
    };
  };
  struct Case {
    const char* what;
    Opener open;
    bool writable;
  } cases[] = {
      {"a message of a writable store", storeMessage(kWritable), true},
      {"a message of a store without STORE_MODIFY_OK", storeMessage(kWritable & ~STORE_MODIFY_OK),
       false},
      {"a message of a store with STORE_READONLY", storeMessage(kWritable | STORE_READONLY), false},
      {"a message saved with KEEP_OPEN_READONLY",
       [](const std::shared_ptr<MessageRecord>& record) {
         CComPtr<CMessage> message = OpenRecord(record);
         // A save with KEEP_OPEN_READONLY leaves the message read-only. So does a save with flags
         // 0; only KEEP_OPEN_READWRITE keeps it writable.
         EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READONLY), S_OK);
         return CComPtr<IMAPIProp>(message.Get());
       },
       false},
      {"a message saved without KEEP_OPEN_READWRITE",
       [](const std::shared_ptr<MessageRecord>& record) {
         CComPtr<CMessage> message = OpenRecord(record);
         EXPECT_EQ(message->SaveChanges(0), S_OK);
         return CComPtr<IMAPIProp>(message.Get());
       },
       false},
      {"a message saved with KEEP_OPEN_READWRITE",
       [](const std::shared_ptr<MessageRecord>& record) {
         CComPtr<CMessage> message = OpenRecord(record);
         EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
         return CComPtr<IMAPIProp>(message.Get());
       },
       true},
      {"a message opened by entry id without flags", byEntryId(0), false},
      {"a message opened by entry id with MAPI_BEST_ACCESS", byEntryId(MAPI_BEST_ACCESS), true},
      {"a message opened by entry id with MAPI_MODIFY", byEntryId(MAPI_MODIFY), true},
      {"an attachment opened without flags", attachment(kWritable, 0), false},
      {"an attachment opened with MAPI_BEST_ACCESS", attachment(kWritable, MAPI_BEST_ACCESS), true},
      {"an attachment opened with MAPI_MODIFY", attachment(kWritable, MAPI_MODIFY), true},
      {"an attachment of a read-only store opened with MAPI_BEST_ACCESS",
       attachment(kWritable | STORE_READONLY, MAPI_BEST_ACCESS), false},
      {"an attached message opened without flags", attachedMessage(0), false},
      {"an attached message opened with MAPI_MODIFY", attachedMessage(MAPI_MODIFY), true},
      {"an attachment of a read-only attached message opened with MAPI_BEST_ACCESS",
       [&](const std::shared_ptr<MessageRecord>& record) {
         // An attached message opened without flags is read-only. An attachment of it asked for
         // with MAPI_BEST_ACCESS is read-only too.
         CComPtr<IMessage> inner;
         EXPECT_EQ(attachedMessage(0)(record)->QueryInterface(IID_IMessage, inner.OutVoid()), S_OK);
         CComPtr<IAttach> attach;
         EXPECT_EQ(inner->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attach.Out()), S_OK);
         return CComPtr<IMAPIProp>(attach.Get());
       },
       false},
  };
  for (const Case& c : cases) {
    // A new record for each case, so no case's saved writes reach the next.
    auto record = Record(kSample);
    CComPtr<IMAPIProp> object = c.open(record);
    ASSERT_TRUE(object) << c.what;
    // Tries every write the object offers and checks each answers as the case expects.
    ExpectWrites(object.Get(), c.writable, c.what);
  }
}

TEST_F(MapiStoreTest, AReadOnlyStoreRefusesToOpenForWritingAndKeepsWhatItHolds) {
  // The host makes the store read-only while the message is open.
  ASSERT_EQ(Set(message_.Get(), PR_SUBJECT_W, L"before"), S_OK);
  // The mask is changed while the message is open, and the very next calls are refused, so each
  // write consults the mask at the time it is made.
  record_->supportMask |= STORE_READONLY;
  EXPECT_EQ(Set(message_.Get(), PR_SUBJECT_W, L"after"), MAPI_E_NO_ACCESS);
  // The refused save is still recorded in saveFlags and counted as failed, and the store keeps the
  // old subject.
  EXPECT_EQ(message_->SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_NO_ACCESS);
  EXPECT_EQ(SavedSubject(record_->saved), L"H\u00e4llo");
  EXPECT_EQ(record_->saveFlags, std::vector<ULONG>{KEEP_OPEN_READWRITE})
      << "every save is recorded";
  EXPECT_NE(DescribeMessage(*record_).find("saves: 0x2 (1 failed)"), std::string::npos)
      << DescribeMessage(*record_);

  CComPtr<IAttach> attach;
  // MAPI_MODIFY asked outright is refused, and the out pointer is left empty. MAPI_BEST_ACCESS
  // below gets a read-only attachment instead.
  EXPECT_EQ(message_->OpenAttach(1, nullptr, MAPI_MODIFY, attach.Out()), MAPI_E_NO_ACCESS);
  EXPECT_FALSE(attach);
  ASSERT_EQ(message_->OpenAttach(1, nullptr, MAPI_BEST_ACCESS, attach.Out()), S_OK);
  CComPtr<IUnknown> inner;
  // Opening the attached message for writing is refused, with or without MAPI_CREATE; opening it
  // to read is allowed.
  EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_MODIFY, inner.Out()),
            MAPI_E_NO_ACCESS);
  EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                 inner.Out()),
            MAPI_E_NO_ACCESS);
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, inner.Out()), S_OK);
  // A data stream opened with MAPI_MODIFY | MAPI_CREATE is refused as well.
  EXPECT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE,
                                 inner.Out()),
            MAPI_E_NO_ACCESS);

  // Opened by its entry id, it cannot be had for writing either.
  record_->entryId = L"read-only-store";
  // Registered by id, the same read-only record refuses an open with MAPI_MODIFY and leaves the
  // pointer empty.
  Store().AddMessage(record_, L"");
  CComPtr<IUnknown> byId;
  ULONG type = 0;
  EXPECT_EQ(CMsgStore::OpenById("read-only-store", MAPI_MODIFY, &type, byId.Out()),
            MAPI_E_NO_ACCESS);
  EXPECT_FALSE(byId);
  // Flags MAPI does not define for OpenAttach.
  EXPECT_EQ(message_->OpenAttach(1, nullptr, 0x100, attach.Out()), MAPI_E_UNKNOWN_FLAGS);
}

TEST_F(MapiStoreTest, AnAttachmentCannotBeDeletedWhileAnythingOpenedFromItIsAlive) {
  using Opener = std::function<CComPtr<IUnknown>(IAttach*)>;
  // The IID is captured by reference. The ones passed are global constants, so the reference
  // outlives the opener.
  auto property = [](ULONG tag, const IID& iid) -> Opener {
    return [tag, &iid](IAttach* attach) { return OpenAs<IUnknown>(attach, tag, iid, 0); };
  };
  struct Case {
    const char* what;
    ULONG num;
    Opener open;
  } cases[] = {
      {"the attachment", 1, [](IAttach* attach) { return CComPtr<IUnknown>(attach); }},
      {"a stream of its data", 1, property(PR_ATTACH_DATA_BIN, IID_IStream)},
      {"its attached message", 2, property(PR_ATTACH_DATA_OBJ, IID_IMessage)},
      {"its OLE storage", 0, property(PR_ATTACH_DATA_OBJ, IID_IStorage)},
      {"a stream of its OLE storage", 0,
       [](IAttach* attach) {
         // The OLE storage and, inside it, the native-data stream. Only the stream is returned;
         // the storage goes at the end of the lambda, so the stream alone keeps the attachment
         // locked.
         CComPtr<IStorage> storage = OpenAs<IStorage>(attach, PR_ATTACH_DATA_OBJ, IID_IStorage, 0);
         CComPtr<IStream> stream;
         EXPECT_EQ(storage->OpenStream(L"\001Ole10Native", nullptr,
                                       STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stream.Out()),
                   S_OK);
         return CComPtr<IUnknown>(stream.Get());
       }},
  };
  for (const Case& c : cases) {
    // A fresh OLE sample for each case: attachment 0 is an OLE object, 1 binary, 2 an attached
    // message, and 3 has no data.
    auto record = Record(OleSample("native"));
    CComPtr<CMessage> message = OpenRecord(record);
    CComPtr<IUnknown> held;
    {
      // The attachment is released at the end of this block; only what the case opened from it
      // stays held.
      CComPtr<IAttach> attach = Open(message.Get(), c.num);
      ASSERT_TRUE(attach) << c.what;
      held = c.open(attach.Get());
      ASSERT_TRUE(held) << c.what;
    }
    // Refused while the held object lives, even though the attachment itself was released.
    EXPECT_EQ(message->DeleteAttach(c.num, 0, nullptr, 0), MAPI_E_NO_ACCESS) << c.what;
    // Another attachment is not locked by it.
    EXPECT_EQ(message->DeleteAttach(3, 0, nullptr, 0), S_OK) << c.what;
    held = {};
    // Once the held object goes, the attachment deletes. With attachment 3 gone too, two of the
    // four remain.
    EXPECT_EQ(message->DeleteAttach(c.num, 0, nullptr, 0), S_OK) << c.what << ", released";
    EXPECT_EQ(message->Working().attachments.size(), 2u) << c.what;
  }
}

TEST_F(MapiStoreTest, ANewAttachmentJoinsTheMessageWithItsFirstSave) {
  // The row count of a fresh table. 0xFFFF is left when the table did not open.
  auto rowCount = [this] {
    CComPtr<IMAPITable> table;
    ULONG count = 0xFFFF;
    EXPECT_EQ(message_->GetAttachmentTable(0, table.Out()), S_OK);
    if (table) {
      EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
    }
    return count;
  };
  CComPtr<IAttach> created;
  ULONG num = 0;
  ASSERT_EQ(message_->CreateAttach(nullptr, 0, &num, created.Out()), S_OK);
  // kSample has attachments 0 and 1, so the new one is 2.
  EXPECT_EQ(num, 2u);
  ASSERT_EQ(Set(created.Get(), PR_ATTACH_LONG_FILENAME_W, L"new.txt"), S_OK);
  // Still two rows: a new attachment is not in the table before its first save.
  EXPECT_EQ(rowCount(), 2u);
  CComPtr<IAttach> again;
  // Nor can it be opened by number yet.
  EXPECT_EQ(message_->OpenAttach(num, nullptr, MAPI_BEST_ACCESS, again.Out()), MAPI_E_NOT_FOUND);
  ASSERT_EQ(created->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // After its own save it is in the table.
  EXPECT_EQ(rowCount(), 3u);
  // Still open through created, so deleting it is refused.
  EXPECT_EQ(message_->DeleteAttach(num, 0, nullptr, 0), MAPI_E_NO_ACCESS) << "still open";
  created = {};
  ASSERT_EQ(message_->SaveChanges(0), S_OK);
  ASSERT_EQ(record_->saved.attachments.size(), 3u);
  // The message's save stores it under the number it was given.
  EXPECT_EQ(record_->saved.attachments[2].num, num);
}

// Three attachments: one with a name, one with a place in the body, an
// attached message with neither.
constexpr char kTableSample[] =
    "message\n"
    "  attach\n"
    "    prop 0x37050003 1\n"
    "    prop 0x3707001F 612e747874\n"  // a.txt
    "    prop 0x37010102 414243\n"
    "  end\n"
    "  attach\n"
    "    prop 0x37050003 1\n"
    "    prop 0x370B0003 12\n"
    "    prop 0x37010102 -\n"
    "  end\n"
    "  attach\n"
    "    prop 0x37050003 5\n"
    "    message\n"
    "    end\n"
    "  end\n"
    "end\n";

TEST_F(MapiStoreTest, TheAttachmentTableShowsOnlyItsOwnColumnsUntilOthersAreChosen) {
  auto record = Record(kTableSample);
  CComPtr<CMessage> message = OpenRecord(record);
  CComPtr<IMAPITable> table;
  // A flag the call does not take is refused with MAPI_E_UNKNOWN_FLAGS.
  EXPECT_EQ(message->GetAttachmentTable(0x1, table.Out()), MAPI_E_UNKNOWN_FLAGS);
  ASSERT_EQ(message->GetAttachmentTable(0, table.Out()), S_OK);
  // The columns a table has before any SetColumns, in this order.
  const std::vector<ULONG> defaults = {PR_ATTACH_NUM, PR_INSTANCE_KEY, PR_RECORD_KEY,
                                       PR_RENDERING_POSITION};
  LPSPropTagArray columns = nullptr;
  ASSERT_EQ(table->QueryColumns(0, &columns), S_OK);
  EXPECT_EQ(std::vector<ULONG>(columns->aulPropTag, columns->aulPropTag + columns->cValues),
            defaults);
  FreeBuffer(columns);

  RowSet rows;
  ASSERT_EQ(table->QueryRows(10, 0, &rows.rows), S_OK);
  ASSERT_EQ(rows.size(), 3u);
  std::set<std::string> instanceKeys;
  // The second attachment's 12 comes from its 0x370B0003 line; the other two have no such line and
  // give -1.
  const LONG positions[] = {-1, 12, -1};  // -1: no place in the body, as Outlook marks it
  for (ULONG i = 0; i < 3; ++i) {
    const SRow& row = rows[i];
    ASSERT_EQ(row.cValues, 4u) << i;
    for (ULONG k = 0; k < 4; ++k) EXPECT_EQ(row.lpProps[k].ulPropTag, defaults[k]) << i << "," << k;
    // PR_ATTACH_NUM runs 0, 1, 2 in row order.
    EXPECT_EQ(row.lpProps[0].Value.l, static_cast<LONG>(i));
    const SBinary& instance = row.lpProps[1].Value.bin;
    ASSERT_GT(instance.cb, 0u);
    // Collected to check that each row has an instance key of its own.
    instanceKeys.insert(std::string(reinterpret_cast<char*>(instance.lpb), instance.cb));
    // The record key is the attachment's own, as the opened attachment gives it.
    CComPtr<IAttach> attach = Open(message.Get(), i);
    Prop recordKey;
    ASSERT_TRUE(Get(attach.Get(), PR_RECORD_KEY, &recordKey));
    const SBinary& key = row.lpProps[2].Value.bin;
    // The table's record key is byte for byte the one the opened attachment gives.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key.lpb), key.cb), recordKey.bytes) << i;
    EXPECT_FALSE(recordKey.bytes.empty());
    EXPECT_EQ(row.lpProps[3].Value.l, positions[i]) << i;
  }
  EXPECT_EQ(instanceKeys.size(), 3u) << "instance keys differ from row to row";

  // Chosen columns: a column a row lacks comes back as an error, and the
  // content is never in a row.
  SizedSPropTagArray(4, chosen) = {
      4, {PR_ATTACH_METHOD, PR_ATTACH_LONG_FILENAME_A, PR_ATTACH_SIZE, PR_ATTACH_DATA_BIN}};
  ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&chosen), 0), S_OK);
  // The first QueryRows moved the cursor past the last row. Without seeking back, the next
  // QueryRows would return no rows.
  ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
  RowSet again;
  ASSERT_EQ(table->QueryRows(10, 0, &again.rows), S_OK);
  ASSERT_EQ(again.size(), 3u);
  const SPropValue* first = again[0].lpProps;
  // 1 is attachment 0's method, and 3 is the length of its data, ABC.
  EXPECT_EQ(first[0].Value.l, 1);
  ASSERT_EQ(first[1].ulPropTag, PR_ATTACH_LONG_FILENAME_A);
  EXPECT_STREQ(first[1].Value.lpszA, "a.txt");
  EXPECT_EQ(first[2].Value.l, 3);
  // A column chosen for the data is never filled. It comes back as PT_ERROR with MAPI_E_NOT_FOUND,
  // so rows never carry attachment content.
  EXPECT_EQ(first[3].ulPropTag, CHANGE_PROP_TYPE(PR_ATTACH_DATA_BIN, PT_ERROR));
  EXPECT_EQ(first[3].Value.err, MAPI_E_NOT_FOUND);
  const SPropValue* third = again[2].lpProps;
  EXPECT_EQ(third[0].Value.l, 5);
  // The attached message has no file name, so that column is an error too.
  EXPECT_EQ(third[1].ulPropTag, CHANGE_PROP_TYPE(PR_ATTACH_LONG_FILENAME_A, PT_ERROR));
  EXPECT_EQ(third[1].Value.err, MAPI_E_NOT_FOUND);

  // A row may lack the method the attachment itself has.
  auto bare = Record("message\n  attach\n    prop 0x37050003 5\n    fault method-column\n"
                     "    message\n    end\n  end\nend\n");
  // method-column removes the method from the row only; the opened attachment still reports 5.
  CComPtr<CMessage> bareMessage = OpenRecord(bare);
  CComPtr<IMAPITable> bareTable;
  ASSERT_EQ(bareMessage->GetAttachmentTable(0, bareTable.Out()), S_OK);
  ASSERT_EQ(bareTable->SetColumns(reinterpret_cast<LPSPropTagArray>(&chosen), 0), S_OK);
  RowSet bareRows;
  ASSERT_EQ(bareTable->QueryRows(10, 0, &bareRows.rows), S_OK);
  ASSERT_EQ(bareRows.size(), 1u);
  EXPECT_EQ(bareRows[0].lpProps[0].ulPropTag, CHANGE_PROP_TYPE(PR_ATTACH_METHOD, PT_ERROR));
  Prop method;
  ASSERT_TRUE(Get(Open(bareMessage.Get(), 0).Get(), PR_ATTACH_METHOD, &method));
  EXPECT_EQ(method.number, 5);
}

TEST_F(MapiStoreTest, TextColumnsComeInTheTypeTheTableWasOpenedFor) {
  // One name kept as UTF-16, one as 8-bit text in the ANSI code page.
  auto record = Record(
      "message\n"
      "  attach\n    prop 0x3707001F 4772c3bcc39f652e747874\n  end\n"  // Grüße.txt
      "  attach\n    prop 0x3707001E 4bf66c6e2e747874\n  end\n"        // Köln.txt in cp1252
      "end\n");
  // Converts through CP_ACP to build the expectation for 8-bit columns, so the check follows the
  // machine's ANSI code page. 64 bytes are enough for these names.
  auto ansi = [](const std::wstring& text) {
    char out[64] = {};
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out, sizeof out, nullptr, nullptr);
    return std::string(out);
  };
  auto wide = [](const std::string& text) {
    wchar_t out[64] = {};
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, out, 64);
    return std::wstring(out);
  };
  // The second name is made by decoding its 8-bit bytes through CP_ACP, so its wide form is
  // whatever that code page gives.
  const std::wstring names[] = {L"Gr\u00fc\u00dfe.txt", wide("K\xf6ln.txt")};
  // The table's flags, the type asked for in SetColumns, and the type the row must give. Without
  // MAPI_UNICODE every request gives PT_STRING8; with it, PT_UNICODE, whatever was asked.
  struct Case {
    ULONG flags, asked, given;
  } cases[] = {
      {0, PT_UNICODE, PT_STRING8},
      {0, PT_STRING8, PT_STRING8},
      {0, PT_UNSPECIFIED, PT_STRING8},
      {MAPI_UNICODE, PT_UNICODE, PT_UNICODE},
      {MAPI_UNICODE, PT_STRING8, PT_UNICODE},
      {MAPI_UNICODE, PT_UNSPECIFIED, PT_UNICODE},
  };
  CComPtr<CMessage> message = OpenRecord(record);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << ", asked as 0x"
                                    << c.asked);
    CComPtr<IMAPITable> table;
    // Each case opens a table of its own on the same message.
    ASSERT_EQ(message->GetAttachmentTable(c.flags, table.Out()), S_OK);
    SizedSPropTagArray(1, columns) = {1, {CHANGE_PROP_TYPE(PR_ATTACH_LONG_FILENAME_W, c.asked)}};
    ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
    RowSet rows;
    ASSERT_EQ(table->QueryRows(10, 0, &rows.rows), S_OK);
    ASSERT_EQ(rows.size(), 2u);
    for (ULONG i = 0; i < 2; ++i) {
      const SPropValue& v = rows[i].lpProps[0];
      ASSERT_EQ(v.ulPropTag, CHANGE_PROP_TYPE(PR_ATTACH_LONG_FILENAME_W, c.given)) << i;
      if (c.given == PT_STRING8)
        EXPECT_EQ(std::string(v.Value.lpszA), ansi(names[i])) << i;
      else
        EXPECT_EQ(std::wstring(v.Value.lpszW), names[i]) << i;
    }
  }
}

TEST_F(MapiStoreTest, StreamsHandOutAFewKiBAtATimeYetEveryByteInOrder) {
  // 100000 bytes of attachment data, and an HTML value of 8983 bytes that starts 17 bytes into the
  // pattern, so the two differ.
  const std::string data = Pattern(100000), html = Pattern(9000).substr(17);
  auto record = Record("message\n  prop 0x10130102 " + Hex(html) +
                       "\n  attach\n    prop 0x37010102 " + Hex(data) + "\n  end\nend\n");
  CComPtr<CMessage> message = OpenRecord(record);
  CComPtr<IAttach> attach = Open(message.Get(), 0);
  struct Case {
    const char* what;
    IMAPIProp* object;
    ULONG tag;
    const std::string& bytes;
    ULONG piece;
  } cases[] = {
      {"attachment data, 64 KiB asked", attach.Get(), PR_ATTACH_DATA_BIN, data, 65536},
      {"attachment data, 5000 bytes asked", attach.Get(), PR_ATTACH_DATA_BIN, data, 5000},
      {"attachment data, 1 byte asked", attach.Get(), PR_ATTACH_DATA_BIN, data, 1},
      {"a message's HTML", message.Get(), PROP_TAG(PT_BINARY, 0x1013), html, 65536},  // PR_HTML
  };
  for (const Case& c : cases) {
    CComPtr<IStream> stream = OpenAs<IStream>(c.object, c.tag, IID_IStream, 0);
    ASSERT_TRUE(stream) << c.what;
    std::vector<ULONG> sizes;
    // Reads with the case's piece size and keeps the count each Read gave.
    std::string got = ReadAll(stream.Get(), &sizes, nullptr, c.piece);
    EXPECT_TRUE(got == c.bytes) << c.what << ": " << got.size() << " bytes of " << c.bytes.size()
                                << " read, or out of order";
    ASSERT_FALSE(sizes.empty());
    // The end reads as a final count of 0, which ReadAll records.
    EXPECT_EQ(sizes.back(), 0u) << c.what << ": the end reads as nothing";
    sizes.pop_back();
    for (ULONG n : sizes) {
      EXPECT_GE(n, 1u) << c.what;
      // Every count but the last is between 1 and the smaller of the piece and 4096, so even with
      // 65536 asked no Read gives more than 4096.
      EXPECT_LE(n, std::min<ULONG>(c.piece, 4096)) << c.what;
    }
    std::set<ULONG> distinct(sizes.begin(), sizes.end());
    // With a piece of 1 every count is 1, so only larger pieces must show at least two different
    // counts.
    if (c.piece > 1) {
      EXPECT_GE(distinct.size(), 2u) << c.what << ": the sizes vary";
    }
    char byte = 0;
    ULONG read = 1;
    // A Read after the end still succeeds and gives 0 bytes.
    EXPECT_EQ(stream->Read(&byte, 1, &read), S_OK) << c.what << ": past the end";
    EXPECT_EQ(read, 0u) << c.what;
  }
}

TEST_F(MapiStoreTest, FaultsOfTheMessageTextFailTheirCallsAndStayWithTheMessage) {
  // query-rows 2 on the message, open-attach on attachment 0, delete-attach on attachment 1, and
  // attachment 2 without faults.
  const std::string text =
      "message\n"
      "  fault query-rows 2\n"
      "  attach\n"
      "    prop 0x37010102 414243\n"
      "    fault open-attach\n"
      "  end\n"
      "  attach\n"
      "    prop 0x37010102 414243\n"
      "    fault delete-attach\n"
      "  end\n"
      "  attach\n"
      "    prop 0x37010102 -\n"
      "  end\n"
      "end\n";
  auto record = Record(text);
  CComPtr<CMessage> message = OpenRecord(record);
  // The second QueryRows of each table fails; no row is lost by it.
  for (int table = 0; table < 2; ++table) {
    // The fault counts per table, so a second table fails its own second call again.
    CComPtr<IMAPITable> attachments;
    ASSERT_EQ(message->GetAttachmentTable(0, attachments.Out()), S_OK);
    std::vector<LONG> nums;
    // Two rows per call: [0, 1], then the faulted second call, then [2], then none. The failed
    // call loses no row, so nums ends as 0, 1, 2.
    for (HRESULT expected : {S_OK, MAPI_E_CALL_FAILED, S_OK, S_OK}) {
      RowSet rows;
      ASSERT_EQ(attachments->QueryRows(2, 0, &rows.rows), expected) << "table " << table;
      // A failed QueryRows leaves the row set null; a successful one always gives one.
      EXPECT_EQ(rows.rows == nullptr, FAILED(expected));
      for (ULONG i = 0; i < rows.size(); ++i) nums.push_back(rows[i].lpProps[0].Value.l);
    }
    EXPECT_EQ(nums, (std::vector<LONG>{0, 1, 2})) << "table " << table;
  }
  CComPtr<IAttach> attach;
  // open-attach fails the open and leaves the pointer empty, while attachment 1 opens.
  EXPECT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attach.Out()), MAPI_E_CALL_FAILED);
  EXPECT_FALSE(attach);
  EXPECT_EQ(message->OpenAttach(1, nullptr, MAPI_BEST_ACCESS, attach.Out()), S_OK);
  attach = {};
  // delete-attach refuses the deletion of attachment 1. Attachment 0's open fault does not stop
  // its deletion.
  EXPECT_EQ(message->DeleteAttach(1, 0, nullptr, 0), MAPI_E_CALL_FAILED);
  EXPECT_EQ(message->DeleteAttach(0, 0, nullptr, 0), S_OK)
      << "a fault of opening does not stop deleting";
  // Attachments 1 and 2 remain in the working copy.
  EXPECT_EQ(message->Working().attachments.size(), 2u);

  // Saved, the faults are what the store holds, and written back.
  ASSERT_EQ(message->SaveChanges(0), S_OK);
  // The saved message keeps the message's query-rows fault and attachment 1's delete-attach fault.
  // The open-attach fault left with attachment 0.
  std::string written = WriteMessageText(record->saved);
  EXPECT_NE(written.find("  fault query-rows 2\n"), std::string::npos) << written;
  EXPECT_NE(written.find("    fault delete-attach\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("open-attach"), std::string::npos) << "went with its attachment";
  // Every fault reads back as written.
  const std::string all =
      "message\n  fault attachment-table\n  fault query-rows 7\n  fault entry-id\n"
      "  attach\n    fault open-attach\n    fault delete-attach\n    fault method-column\n"
      "    fault read-after 0\n  end\n"
      "end\n";
  MessageData data;
  std::string error;
  ASSERT_TRUE(ReadMessageText(all, &data, &error)) << error;
  // Every fault kind, in the order this text gives them, reads and writes back unchanged.
  EXPECT_EQ(WriteMessageText(data), all);

  Prop entryId;
  // entry-id hides PR_ENTRYID from GetProps.
  EXPECT_FALSE(Get(OpenRecord(Record("message\n  fault entry-id\nend\n")).Get(), PR_ENTRYID,
                   &entryId));

  auto broken = Record("message\n  fault attachment-table\nend\n");
  CComPtr<IMAPITable> table;
  // attachment-table fails GetAttachmentTable and leaves the table pointer empty.
  EXPECT_EQ(OpenRecord(broken)->GetAttachmentTable(0, table.Out()), MAPI_E_CALL_FAILED);
  EXPECT_FALSE(table);
}

TEST_F(MapiStoreTest, AReadFaultStopsAStreamOnceItsBytesWereRead) {
  // after is the read-after count, size the data length, delivered the bytes that come out before
  // the fault, and last the final Read's result. With 5000 of 10000 and pieces of 3000, exactly
  // 5000 bytes come out and the next Read fails. With 10000 of 10000 the fault strikes on the read
  // that would return 0. With 10001 the end comes first, and reading ends with S_OK.
  struct Case {
    int64_t after;
    size_t size;
    size_t delivered;
    HRESULT last;
  } cases[] = {
      {0, 10, 0, STG_E_READFAULT},
      {5000, 10000, 5000, STG_E_READFAULT},
      {10000, 10000, 10000, STG_E_READFAULT},  // the read that would find the end
      {10001, 10000, 10000, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "read-after " << c.after << " of " << c.size);
    const std::string data = Pattern(c.size);
    auto record = Record("message\n  attach\n    prop 0x37010102 " + Hex(data) +
                         "\n    fault read-after " + std::to_string(c.after) + "\n  end\nend\n");
    CComPtr<CMessage> message = OpenRecord(record);
    CComPtr<IAttach> attach = Open(message.Get(), 0);
    // Each new stream of the attachment counts from its own start, so both openings deliver the
    // same bytes and meet the same fault.
    for (int opening = 0; opening < 2; ++opening) {  // each stream of it, anew
      CComPtr<IStream> stream = OpenAs<IStream>(attach.Get(), PR_ATTACH_DATA_BIN, IID_IStream, 0);
      HRESULT last = E_UNEXPECTED;
      std::string got = ReadAll(stream.Get(), nullptr, &last, 3000);
      EXPECT_EQ(last, c.last);
      EXPECT_TRUE(got == data.substr(0, c.delivered)) << got.size() << " bytes";
      char byte;
      ULONG read = 7;
      // Once failed, a stream keeps failing the same way, with 0 bytes.
      EXPECT_EQ(stream->Read(&byte, 1, &read), c.last) << "and it stays so";
      EXPECT_EQ(read, 0u);
    }
  }
}

TEST_F(MapiStoreTest, AnOleAttachmentIsAStorageHoldingItsNativeData) {
  const std::string native = Pattern(9000);
  // The native-data stream holds a 4-byte little-endian length, then the bytes: 9004 bytes for
  // 9000.
  const std::string stored = Le32(9000) + native;  // as OLE 1.0 keeps native data
  auto record = Record(OleSample(native));
  CComPtr<CMessage> message = OpenRecord(record);
  CComPtr<IAttach> attach = Open(message.Get(), 0);
  {
    CComPtr<IStorage> storage = OpenAs<IStorage>(attach.Get(), PR_ATTACH_DATA_OBJ, IID_IStorage, 0);
    ASSERT_TRUE(storage);
    STATSTG stat{};
    ASSERT_EQ(storage->Stat(&stat, STATFLAG_NONAME), S_OK);
    // The storage's class id must equal this one, built from its parts.
    const CLSID package = {0x0003000C, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    EXPECT_TRUE(IsEqualCLSID(stat.clsid, package));
    CComPtr<IStream> stream;
    ASSERT_EQ(storage->OpenStream(L"\001Ole10Native", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                                  stream.Out()),
              S_OK);
    std::vector<ULONG> sizes;
    EXPECT_TRUE(ReadAll(stream.Get(), &sizes) == stored);
    // 9004 bytes at no more than 4096 per read need at least three reads, plus the empty one at
    // the end.
    EXPECT_GT(sizes.size(), 3u) << "read in short pieces too";
    // attachmentReads counts the stream's bytes, length prefix included.
    EXPECT_EQ(record->attachmentReads.load(), static_cast<long>(stored.size()));
    // Handed out to read only.
    CComPtr<IStream> created;
    // The storage is handed out to read only, so making a stream in it fails.
    EXPECT_TRUE(FAILED(storage->CreateStream(
        L"more", STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, created.Out())));
    // A copy of the whole object, as a reader that keeps it does.
    CComPtr<ILockBytes> bytes;
    CComPtr<IStorage> copy;
    // An in-memory docfile to copy into. CopyTo reads the native stream once more, so
    // attachmentReads doubles.
    ASSERT_EQ(CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Out()), S_OK);
    ASSERT_EQ(StgCreateDocfileOnILockBytes(
                  bytes.Get(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, copy.Out()),
              S_OK);
    ASSERT_EQ(storage->CopyTo(0, nullptr, nullptr, copy.Get()), S_OK);
    // Released before the copy's stream is opened into the same pointer.
    stream = {};
    ASSERT_EQ(copy->OpenStream(L"\001Ole10Native", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0,
                               stream.Out()),
              S_OK);
    EXPECT_TRUE(ReadAll(stream.Get()) == stored);
    EXPECT_EQ(record->attachmentReads.load(), static_cast<long>(2 * stored.size()))
        << "the copy read it";
  }
  // Its value is an object: opened, never read as a value or a stream.
  Prop p;
  // An OLE attachment has no PR_ATTACH_DATA_BIN: its data is an object.
  EXPECT_FALSE(Get(attach.Get(), PR_ATTACH_DATA_BIN, &p));
  ASSERT_TRUE(Get(attach.Get(), PR_ATTACH_SIZE, &p));
  // PR_ATTACH_SIZE is the native length 9000, without the 4-byte prefix.
  EXPECT_EQ(p.number, 9000);
  SizedSPropTagArray(1, tags) = {1, {PR_ATTACH_DATA_OBJ}};
  ULONG count = 0;
  LPSPropValue values = nullptr;
  // Asked for as a value, the object property warns, and its slot is PT_ERROR with
  // MAPI_E_NO_SUPPORT.
  EXPECT_EQ(attach->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values),
            MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(values[0].ulPropTag, CHANGE_PROP_TYPE(PR_ATTACH_DATA_OBJ, PT_ERROR));
  EXPECT_EQ(values[0].Value.err, MAPI_E_NO_SUPPORT);
  FreeBuffer(values);

  // The result expected for each attachment and way of opening; each must leave the out pointer
  // empty. On a writable attachment, asking to change the storage gives MAPI_E_NO_SUPPORT. On an
  // attachment opened without flags, below, the same request gives MAPI_E_NO_ACCESS.
  struct Case {
    const char* what;
    ULONG num, tag;
    const IID& iid;
    ULONG flags;
    HRESULT result;
  } cases[] = {
      {"OLE data as a stream", 0, PR_ATTACH_DATA_BIN, IID_IStream, 0, MAPI_E_NOT_FOUND},
      {"OLE data as a message", 0, PR_ATTACH_DATA_OBJ, IID_IMessage, 0,
       MAPI_E_INTERFACE_NOT_SUPPORTED},
      {"OLE data to change", 0, PR_ATTACH_DATA_OBJ, IID_IStorage, MAPI_MODIFY, MAPI_E_NO_SUPPORT},
      {"binary data as a storage", 1, PR_ATTACH_DATA_OBJ, IID_IStorage, 0,
       MAPI_E_INTERFACE_NOT_SUPPORTED},
      {"an attached message as a storage", 2, PR_ATTACH_DATA_OBJ, IID_IStorage, 0,
       MAPI_E_INTERFACE_NOT_SUPPORTED},
      {"no data as a storage", 3, PR_ATTACH_DATA_OBJ, IID_IStorage, 0, MAPI_E_NOT_FOUND},
  };
  for (const Case& c : cases) {
    CComPtr<IAttach> other = Open(message.Get(), c.num);
    CComPtr<IUnknown> unknown;
    EXPECT_EQ(other->OpenProperty(c.tag, &c.iid, 0, c.flags, unknown.Out()), c.result) << c.what;
    EXPECT_FALSE(unknown) << c.what;
  }
  CComPtr<IAttach> readOnly;
  ASSERT_EQ(message->OpenAttach(0, nullptr, 0, readOnly.Out()), S_OK);
  CComPtr<IUnknown> unknown;
  EXPECT_EQ(
      readOnly->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStorage, 0, MAPI_MODIFY, unknown.Out()),
      MAPI_E_NO_ACCESS);

  // The message text keeps the object; a description names it.
  EXPECT_NE(WriteMessageText(record->saved).find("    prop 0x3701000D " + Hex(native) + "\n"),
            std::string::npos);
  // The description gives 9000 bytes, the native length, and names the kind of attachment.
  EXPECT_NE(DescribeMessage(*record).find("attachment 0 \"package.bin\", 9000 bytes (OLE object)"),
            std::string::npos)
      << DescribeMessage(*record);
}

TEST_F(MapiStoreTest, TheStoreCountsWhatWasReadOfEachMessage) {
  Prop p;
  // No GetProps has been made on this message yet.
  EXPECT_EQ(record_->propReads.load(), 0);
  ASSERT_TRUE(Get(message_.Get(), PR_SUBJECT_W, &p));
  EXPECT_FALSE(Get(message_.Get(), PR_SENDER_NAME_W, &p));
  // Both calls count, including the one that found nothing.
  EXPECT_EQ(record_->propReads.load(), 2) << "every GetProps call, found or not";
  {
    // Attachments and attached messages are not the message.
    CComPtr<IAttach> attach = Open(message_.Get(), 1);
    ASSERT_TRUE(Get(attach.Get(), PR_ATTACH_NUM, &p));
    CComPtr<IMessage> inner = Embedded(attach.Get());
    EXPECT_TRUE(Get(inner.Get(), PR_SUBJECT_W, &p));
    // Reads through the attachment and the attached message leave propReads at 2.
    EXPECT_EQ(record_->propReads.load(), 2);
    // Bytes of attachment data through streams, at any depth.
    EXPECT_EQ(record_->attachmentReads.load(), 0);
    CComPtr<IAttach> nested;
    ASSERT_EQ(inner->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, nested.Out()), S_OK);
    CComPtr<IStream> stream = OpenAs<IStream>(nested.Get(), PR_ATTACH_DATA_BIN, IID_IStream, 0);
    EXPECT_EQ(ReadAll(stream.Get()), "X5O");
    // Three bytes of the nested attachment's data, two levels down, count as 3.
    EXPECT_EQ(record_->attachmentReads.load(), 3);
    // A value read whole is no stream; a body is no attachment.
    ASSERT_TRUE(Get(nested.Get(), PR_ATTACH_DATA_BIN, &p));
    stream = OpenAs<IStream>(message_.Get(), PR_BODY_W, IID_IStream, 0);
    // The UTF-16 body "Body" is 8 bytes. A body stream is not attachment data, and neither was the
    // whole-value GetProps above, so the count stays 3.
    EXPECT_EQ(ReadAll(stream.Get()).size(), 8u);
    EXPECT_EQ(record_->attachmentReads.load(), 3);
  }
  CComPtr<IStream> first =
      OpenAs<IStream>(Open(message_.Get(), 0).Get(), PR_ATTACH_DATA_BIN, IID_IStream, 0);
  char byte = 0;
  ULONG read = 0;
  ASSERT_EQ(first->Read(&byte, 1, &read), S_OK);
  EXPECT_EQ(read, 1u);
  // One byte read counts as 1: counts are in bytes delivered, not in whole values.
  EXPECT_EQ(record_->attachmentReads.load(), 4) << "a part counts as what it was";

  // Another object opened on the same message counts for it.
  record_->entryId = L"counted";
  Store().AddMessage(record_, L"");
  CComPtr<IUnknown> unknown;
  ULONG type = 0;
  // Opened by id on the same record, the second object's reads count toward the same propReads.
  ASSERT_EQ(CMsgStore::OpenById("counted", MAPI_BEST_ACCESS, &type, unknown.Out()), S_OK);
  CComPtr<IMessage> second;
  ASSERT_EQ(unknown->QueryInterface(IID_IMessage, second.OutVoid()), S_OK);
  EXPECT_TRUE(Get(second.Get(), PR_SUBJECT_W, &p));
  EXPECT_EQ(record_->propReads.load(), 3);
}

// What a host calls by name in mapi-standin.dll.
TEST_F(MapiStoreTest, AHostReadsTheCountsThroughTheLibrarysExports) {
  // MAPI_STANDIN_PATH names the built library. The exports are looked up by name, as a host finds
  // them.
  HMODULE dll = LoadLibraryA(MAPI_STANDIN_PATH);
  ASSERT_NE(dll, nullptr);
  auto find = [dll](const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(dll, name));
  };
  auto load = reinterpret_cast<StandinLoadMessageFn>(find("StandinLoadMessage"));
  auto messageReads = reinterpret_cast<StandinMessageReadsFn>(find("StandinMessageReads"));
  auto attachmentReads = reinterpret_cast<StandinAttachmentReadsFn>(find("StandinAttachmentReads"));
  using GetOneFn = HRESULT(STDAPICALLTYPE*)(LPMAPIPROP, ULONG, LPSPropValue*);
  using FreeFn = ULONG(STDAPICALLTYPE*)(LPVOID);
  auto getOne = reinterpret_cast<GetOneFn>(find("HrGetOneProp"));
  auto freeBuffer = reinterpret_cast<FreeFn>(find("MAPIFreeBuffer"));
  // Every export must be found before any is called.
  ASSERT_TRUE(load && messageReads && attachmentReads && getOne && freeBuffer);

  wchar_t folder[MAX_PATH] = {};
  ASSERT_GT(GetTempPathW(MAX_PATH, folder), 0u);
  std::wstring path = std::wstring(folder) + L"mapistore-exports.msgtxt";
  // kSample is written to a temporary file for the loader and deleted at the end.
  std::ofstream(path.c_str(), std::ios::binary) << kSample;
  {
    CComPtr<IMessage> message;
    char error[128] = "";
    // error receives the loader's message when loading fails; sizeof passes its capacity.
    ASSERT_EQ(load(path.c_str(), L"exported", message.Out(), error, sizeof error), S_OK) << error;
    // A loaded message starts with no reads counted.
    EXPECT_EQ(messageReads(message.Get()), 0);
    LPSPropValue value = nullptr;
    ASSERT_EQ(getOne(message.Get(), PR_SUBJECT_W, &value), S_OK);
    freeBuffer(value);
    // HrGetOneProp makes one GetProps, so the count becomes 1.
    EXPECT_EQ(messageReads(message.Get()), 1);
    EXPECT_EQ(attachmentReads(message.Get()), 0);
    CComPtr<IAttach> attach;
    ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attach.Out()), S_OK);
    CComPtr<IStream> stream = OpenAs<IStream>(attach.Get(), PR_ATTACH_DATA_BIN, IID_IStream, 0);
    EXPECT_EQ(ReadAll(stream.Get()), "ABC");
    // The three bytes ABC read through the stream.
    EXPECT_EQ(attachmentReads(message.Get()), 3);
    CComPtr<IAttach> holder;
    ASSERT_EQ(message->OpenAttach(1, nullptr, MAPI_BEST_ACCESS, holder.Out()), S_OK);
    CComPtr<IMessage> inner = OpenAs<IMessage>(holder.Get(), PR_ATTACH_DATA_OBJ, IID_IMessage, 0);
    // -1 is the answer for a message that is not one of the store's own, such as an attached
    // message.
    EXPECT_EQ(messageReads(inner.Get()), -1) << "an attached message is no message of the store";
  }
  DeleteFileW(path.c_str());
}


// ---- bodies ----

constexpr ULONG kBodyHtmlA = PROP_TAG(PT_STRING8, 0x1013);  // PR_BODY_HTML_A
// The HTML body as binary. kBodyHtmlA is the same property id as 8-bit text.
constexpr ULONG kHtml = PROP_TAG(PT_BINARY, 0x1013);        // PR_HTML

// The hex of a text's UTF-8 bytes, as a message text gives PT_UNICODE.
std::string Utf8Hex(const std::wstring& text) {
  // The first call gives the length including the terminator. n - 1 bytes are the text, and n of 1
  // or less (empty text or a failed call) gives an empty string, which Hex writes as "-".
  int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(n > 1 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0], n, nullptr, nullptr);
  return Hex(utf8);
}

std::string Ansi(const std::wstring& text) {
  // The same two-step conversion into the ANSI code page, for what the 8-bit views of a body must
  // give.
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string ansi(n > 1 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &ansi[0], n, nullptr, nullptr);
  return ansi;
}

// The raw UTF-16 bytes of a wide string, two per character on Windows, as a UTF-16 body stream
// holds them.
std::string WideBytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// An HTML body (PR_HTML, binary) and a UTF-16 plain body.
const std::wstring kPlain = L"H\u00e4llo Tom,\r\nsee you.\r\n";
// 38 bytes, the size the body descriptions report.
const std::string kHtmlBody = "<html><body><p>Hello</p></body></html>";
// The HTML first, then the UTF-16 plain body. Extra lines, such as faults, go before the final
// end.
std::string BodiesText(const std::string& extra = "") {
  return "message\n  prop 0x10130102 " + Hex(kHtmlBody) + "\n  prop 0x1000001F " +
         Utf8Hex(kPlain) + "\n" + extra + "end\n";
}

// OpenProperty(tag, IID_IStream, STGM_READWRITE, flags) as the add-in asks;
// its result in *hr.
CComPtr<IStream> BodyStream(IMAPIProp* object, ULONG tag, ULONG flags, HRESULT* hr = nullptr) {
  CComPtr<IUnknown> unknown;
  // STGM_READWRITE is passed as the interface options, as the add-in passes them. Only the flags
  // decide access: a stream opened with flags 0 still refuses writes.
  HRESULT result = object->OpenProperty(tag, &IID_IStream, STGM_READWRITE, flags, unknown.Out());
  if (hr) *hr = result;
  // A failed call must leave no object, and a successful one must give one.
  EXPECT_EQ(FAILED(result), !unknown);
  return CComPtr<IStream>(reinterpret_cast<IStream*>(unknown.Get()));
}

// The stream's whole content, read from its start.
std::string Content(IStream* stream) {
  LARGE_INTEGER zero{};
  // Seeks to the start first, so the whole content is read whatever the stream's position.
  EXPECT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  std::string bytes;
  char piece[4096];
  // Stops at a failed Read or at one that gives nothing.
  for (ULONG read = 0; SUCCEEDED(stream->Read(piece, sizeof piece, &read)) && read;)
    bytes.append(piece, read);
  return bytes;
}

// Replaces the stream's content, as the add-in writes a body back: from
// the start, then cut off after what was written.
void Replace(IStream* stream, const std::string& bytes) {
  LARGE_INTEGER zero{};
  ULARGE_INTEGER size{};
  size.QuadPart = bytes.size();
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  ULONG written = 0;
  ASSERT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
  ASSERT_EQ(written, bytes.size());
  // SetSize cuts off whatever the old content had beyond the new bytes. Without it, writing "New"
  // over the longer kPlain would leave the old tail after it.
  ASSERT_EQ(stream->SetSize(size), S_OK);
}

TEST_F(MapiStoreTest, ABodyStreamChangesItsPropertyOnlyWhenCommitted) {
  auto record = Record(BodiesText());
  CComPtr<CMessage> message = OpenRecord(record);
  CComPtr<IStream> body = BodyStream(message.Get(), PR_BODY_W, MAPI_MODIFY);
  ASSERT_TRUE(body);
  // The UTF-16 body stream holds kPlain's UTF-16 bytes.
  EXPECT_EQ(Content(body.Get()), WideBytes(kPlain));
  Replace(body.Get(), WideBytes(L"New"));
  STATSTG stat{};
  ASSERT_EQ(body->Stat(&stat, STATFLAG_NONAME), S_OK);
  // Three characters of two bytes each: the SetSize in Replace brought the stream down to 6.
  EXPECT_EQ(stat.cbSize.QuadPart, 6u);
  Prop p;
  // Not committed yet, so the message still gives kPlain.
  ASSERT_TRUE(Get(message.Get(), PR_BODY_W, &p));
  EXPECT_EQ(p.text, kPlain) << "not committed yet";
  // Commit writes into the open message only; record->saved keeps kPlain until SaveChanges.
  ASSERT_EQ(body->Commit(STGC_OVERWRITE), S_OK);
  ASSERT_TRUE(Get(message.Get(), PR_BODY_W, &p));
  EXPECT_EQ(p.text, L"New");
  // BodiesText has no subject, so the saved message has none.
  EXPECT_EQ(SavedSubject(record->saved), L"(none)");
  const Prop* saved = FindProp(record->saved.props, PROP_ID(PR_BODY_W));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->text, kPlain) << "the store has it once the message is saved";
  // Revert goes back to what was committed last.
  Replace(body.Get(), WideBytes(L"Dropped"));
  // Revert throws away the uncommitted "Dropped" and returns to "New", the last commit.
  ASSERT_EQ(body->Revert(), S_OK);
  EXPECT_EQ(Content(body.Get()), WideBytes(L"New"));
  body = {};
  // The stream is released before the save, and the save carries "New" to the store.
  ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  EXPECT_EQ(FindProp(record->saved.props, PROP_ID(PR_BODY_W))->text, L"New");

  // Opened without MAPI_MODIFY a stream only reads.
  CComPtr<IStream> reading = BodyStream(message.Get(), PR_BODY_W, 0);
  ASSERT_TRUE(reading);
  // Opened with flags 0, the stream refuses both Write and Commit.
  EXPECT_EQ(reading->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
  EXPECT_EQ(reading->Commit(STGC_OVERWRITE), STG_E_ACCESSDENIED);
  reading = {};
  // MAPI_CREATE comes with MAPI_MODIFY; it empties a property that is there.
  HRESULT hr = S_OK;
  // MAPI_CREATE without MAPI_MODIFY is an invalid parameter, and no stream is given.
  EXPECT_FALSE(BodyStream(message.Get(), PR_BODY_W, MAPI_CREATE, &hr));
  EXPECT_EQ(hr, MAPI_E_INVALID_PARAMETER);
  CComPtr<IStream> emptied = BodyStream(message.Get(), PR_BODY_W, MAPI_CREATE | MAPI_MODIFY);
  ASSERT_TRUE(emptied);
  // With both flags the stream starts empty, yet the body stays "New" until a commit.
  EXPECT_EQ(Content(emptied.Get()), "");
  ASSERT_TRUE(Get(message.Get(), PR_BODY_W, &p));
  EXPECT_EQ(p.text, L"New") << "emptied only with the commit";
}

TEST_F(MapiStoreTest, AMissingBodyIsMadeOnlyWithMapiCreate) {
  CComPtr<CMessage> message = OpenRecord(Record("message\nend\n"));
  // Without MAPI_CREATE, none of the two plain views nor the HTML body can be opened on a message
  // that has none.
  for (ULONG tag : {PR_BODY_W, PR_BODY_A, kBodyHtmlA}) {
    HRESULT hr = S_OK;
    EXPECT_FALSE(BodyStream(message.Get(), tag, MAPI_MODIFY, &hr));
    EXPECT_EQ(hr, MAPI_E_NOT_FOUND) << std::hex << tag;
  }
  CComPtr<IStream> created = BodyStream(message.Get(), PR_BODY_W, MAPI_CREATE | MAPI_MODIFY);
  ASSERT_TRUE(created);
  Replace(created.Get(), WideBytes(L"Notice"));
  Prop p;
  // The body exists only once the stream is committed.
  EXPECT_FALSE(Get(message.Get(), PR_BODY_W, &p)) << "there only once committed";
  ASSERT_EQ(created->Commit(STGC_OVERWRITE), S_OK);
  ASSERT_TRUE(Get(message.Get(), PR_BODY_W, &p));
  EXPECT_EQ(p.text, L"Notice");
  // Made through the UTF-16 stream, it is kept as PT_UNICODE.
  EXPECT_EQ(PROP_TYPE(FindProp(message->Working().props, PROP_ID(PR_BODY_W))->tag),
            static_cast<ULONG>(PT_UNICODE));
}

TEST_F(MapiStoreTest, TheUtf16AndThe8BitPlainBodyAreTwoViewsOfOneBody) {
  CComPtr<CMessage> message = OpenRecord(Record(BodiesText()));
  // The 8-bit view of the UTF-16 body.
  CComPtr<IStream> narrow = BodyStream(message.Get(), PR_BODY_A, MAPI_MODIFY);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(Content(narrow.Get()), Ansi(kPlain)) << "in the ANSI code page";
  // Written through the 8-bit view, the body stays UTF-16.
  const std::wstring changed = L"Gr\u00fc\u00dfe\r\n";
  // The bytes go in through CP_ACP and come out as UTF-16; the property keeps its PR_BODY_W tag.
  Replace(narrow.Get(), Ansi(changed));
  ASSERT_EQ(narrow->Commit(STGC_OVERWRITE), S_OK);
  narrow = {};
  Prop p;
  ASSERT_TRUE(Get(message.Get(), PR_BODY_W, &p));
  EXPECT_EQ(p.text, changed);
  EXPECT_EQ(FindProp(message->Working().props, PROP_ID(PR_BODY_W))->tag, PR_BODY_W);
  // And the other way round.
  CComPtr<IStream> wide = BodyStream(message.Get(), PR_BODY_W, MAPI_MODIFY);
  Replace(wide.Get(), WideBytes(L"Wide \u00e9"));
  ASSERT_EQ(wide->Commit(STGC_OVERWRITE), S_OK);
  ASSERT_TRUE(Get(message.Get(), PR_BODY_A, &p));
  EXPECT_EQ(p.bytes, Ansi(L"Wide \u00e9"));
  // A UTF-16 write reads back through both the 8-bit GetProps and the 8-bit stream.
  EXPECT_EQ(Content(BodyStream(message.Get(), PR_BODY_A, 0).Get()), Ansi(L"Wide \u00e9"));

  // A body kept in 8 bits only has no UTF-16 stream; its 8-bit one stays 8-bit.
  CComPtr<CMessage> ansi =
      OpenRecord(Record("message\n  prop 0x1000001E " + Hex(Ansi(L"caf\u00e9")) + "\nend\n"));
  HRESULT hr = S_OK;
  // A body kept only in 8 bits has no UTF-16 stream to open, though GetProps converts it.
  EXPECT_FALSE(BodyStream(ansi.Get(), PR_BODY_W, MAPI_MODIFY, &hr));
  EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
  ASSERT_TRUE(Get(ansi.Get(), PR_BODY_W, &p)) << "GetProps converts all the same";
  EXPECT_EQ(p.text, L"caf\u00e9");
  CComPtr<IStream> eight = BodyStream(ansi.Get(), PR_BODY_A, MAPI_MODIFY);
  ASSERT_TRUE(eight);
  EXPECT_EQ(Content(eight.Get()), Ansi(L"caf\u00e9"));
  Replace(eight.Get(), "tea");
  ASSERT_EQ(eight->Commit(STGC_OVERWRITE), S_OK);
  // Committed through the 8-bit stream, it keeps the PR_BODY_A tag.
  EXPECT_EQ(FindProp(ansi->Working().props, PROP_ID(PR_BODY_W))->tag, PR_BODY_A);
  // Made anew in UTF-16, it is UTF-16 from then on.
  CComPtr<IStream> made = BodyStream(ansi.Get(), PR_BODY_W, MAPI_CREATE | MAPI_MODIFY);
  Replace(made.Get(), WideBytes(L"t\u00e9"));
  ASSERT_EQ(made->Commit(STGC_OVERWRITE), S_OK);
  // A new UTF-16 body made with MAPI_CREATE switches the kept tag to PR_BODY_W.
  EXPECT_EQ(FindProp(ansi->Working().props, PROP_ID(PR_BODY_W))->tag, PR_BODY_W);
}

TEST_F(MapiStoreTest, TheHtmlBodyIsOnePropertyAsBinaryOrAs8BitText) {
  CComPtr<CMessage> message = OpenRecord(Record(BodiesText()));
  Prop p;
  // The binary HTML reads as 8-bit text under kBodyHtmlA.
  ASSERT_TRUE(Get(message.Get(), kBodyHtmlA, &p));
  EXPECT_EQ(p.bytes, kHtmlBody);
  CComPtr<IStream> html = BodyStream(message.Get(), kBodyHtmlA, MAPI_MODIFY);
  ASSERT_TRUE(html);
  EXPECT_EQ(Content(html.Get()), kHtmlBody);
  Replace(html.Get(), "<html><body>changed</body></html>");
  // Committed through the 8-bit tag, the property keeps its binary tag and takes the new bytes.
  ASSERT_EQ(html->Commit(STGC_OVERWRITE), S_OK);
  // Kept as it was: binary, the same bytes.
  const Prop* kept = FindProp(message->Working().props, PROP_ID(kHtml));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->tag, kHtml);
  EXPECT_EQ(kept->bytes, "<html><body>changed</body></html>");
  // The HTML written is the native body now: the plain one is made from it.
  ASSERT_TRUE(Get(message.Get(), PR_BODY_W, &p));
  // The plain body is now made from the HTML just written: the text between its tags.
  EXPECT_EQ(p.text, L"changed");
}

// One native body; the others are made from it when they are read, by
// GetProps and streams alike, and the body written last becomes native.
TEST_F(MapiStoreTest, TheStoreKeepsOneNativeBodyAndMakesTheOthersFromIt) {
  // Each case gives an HTML body, the code page value for its 0x3FDE0003 line, and the plain text
  // it must give. In the first, the head, script and comment are dropped, the spaces and CRLF
  // inside the p collapse to one space, and each block end and each br gives CRLF. In the second,
  // named and numeric entities decode, &nbsp; becomes a space, and &bogus; and a lone & stay as
  // written.
  struct Case {
    const char* what;
    std::string html;
    const char* cpid;
    std::wstring plain;
  } const cases[] = {
      {"markup, comments and the head dropped",
       "<html><head><title>T</title><style>p{}</style><script>x<y</script></head><!-- <b>c</b> -->"
       "<body lang=DE><p>A <b>bold</b>\r\n  word</p><div>B<br>C</div></body></html>",
       "65001", L"A bold word\r\nB\r\nC\r\n"},
      {"entities decoded", "a &lt;b&gt; &amp; &quot;c&quot; &#228;&#x20AC;&nbsp;&bogus; & d",
       "65001", L"a <b> & \"c\" \u00e4\u20ac &bogus; & d"},
      {"bytes read in the message's code page", "Gr\xfc\xdf""e \x80", "1252",
       L"Gr\u00fc\u00dfe \u20ac"},
      {"... UTF-8 too", "Gr\xc3\xbc\xc3\x9f""e", "65001", L"Gr\u00fc\u00dfe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 0x10160003 line gives 3, the value the later check names as HTML. The stale UTF-16 plain
    // body in the text must not be what GetProps returns.
    CComPtr<CMessage> message =
        OpenRecord(Record("message\n  prop 0x10130102 " + Hex(c.html) + "\n  prop 0x3FDE0003 " +
                          c.cpid + "\n  prop 0x10160003 3\n  prop 0x1000001F " +
                          Utf8Hex(L"stale") + "\nend\n"));
    Prop p;
    ASSERT_TRUE(Get(message.Get(), PR_BODY_W, &p));
    EXPECT_EQ(p.text, c.plain) << "a loaded message keeps its native body only";
    // A stream of the plain body gives the same text as GetProps.
    CComPtr<IStream> stream = BodyStream(message.Get(), PR_BODY_W, 0);
    ASSERT_TRUE(stream);
    EXPECT_EQ(Content(stream.Get()), WideBytes(c.plain));
  }

  // Plain text written becomes native: HTML and RTF are made from it.
  auto record = Record("message\n  prop 0x10130102 " + Hex("<p><b>rich</b></p>") + "\nend\n");
  CComPtr<CMessage> message = OpenRecord(record);
  Prop p;
  ASSERT_TRUE(Get(message.Get(), PROP_TAG(PT_LONG, 0x1016), &p));
  EXPECT_EQ(p.number, 3) << "HTML, the richest body there";
  CComPtr<IStream> plain = BodyStream(message.Get(), PR_BODY_W, MAPI_MODIFY);
  // Plain text written through the stream becomes the native body: the 0x1016 value turns to 1,
  // and the HTML and RTF are made from it.
  Replace(plain.Get(), WideBytes(L"a<b & \u00e4\r\n{x}"));
  ASSERT_EQ(plain->Commit(STGC_OVERWRITE), S_OK);
  ASSERT_TRUE(Get(message.Get(), PROP_TAG(PT_LONG, 0x1016), &p));
  EXPECT_EQ(p.number, 1);
  ASSERT_TRUE(Get(message.Get(), kHtml, &p));
  // < and & become entities and ä a numeric reference. Each line break becomes a <br> with CRLF,
  // and the whole is wrapped in html and body with CRLFs; the old bold markup is gone.
  EXPECT_EQ(p.bytes, "<html><body>\r\na&lt;b &amp; &#228;<br>\r\n{x}\r\n</body></html>\r\n")
      << "the formatting gone";
  ASSERT_TRUE(Get(message.Get(), PR_RTF_COMPRESSED, &p));
  std::string rtf;
  ASSERT_TRUE(UncompressedRtf(p.bytes, &rtf));
  // The four bytes at offset 8 of the compressed RTF read MELA; the LZFu form below carries its
  // marker at the same place.
  EXPECT_EQ(p.bytes.substr(8, 4), "MELA");
  // The RTF made converts back to the text written, braces included.
  EXPECT_EQ(PlainFromRtf(rtf), L"a<b & \u00e4\r\n{x}");
  ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
  // The store keeps the native body alone.
  EXPECT_FALSE(FindProp(record->saved.props, PROP_ID(kHtml)));
  // Once saved, the store keeps only the native plain body; the derived HTML is not written.
  ASSERT_TRUE(FindProp(record->saved.props, PROP_ID(PR_BODY_W)));
  EXPECT_EQ(NativeBodyOf(record->saved.props), kNativePlain);

  // RTF as the native body: plain text and HTML from it, from either form a
  // store keeps; a compressed RTF that is damaged gives nothing rather than
  // something wrong.
  const std::string text = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}{\\*\\generator x;}"
                           "Gr\\'fc\\'dfe\\par \\u8364?\\tab t\\}}";
  CComPtr<CMessage> rich = OpenRecord(Record("message\n  prop 0x10090102 " +
                                             Hex(CompressedRtf(text)) +
                                             "\n  prop 0x10160003 2\nend\n"));
  ASSERT_TRUE(Get(rich.Get(), PR_BODY_W, &p));
  EXPECT_EQ(p.text, L"Gr\u00fc\u00dfe\r\n\u20ac\tt}");
  ASSERT_TRUE(Get(rich.Get(), kHtml, &p));
  EXPECT_NE(p.bytes.find("Gr&#252;&#223;e<br>"), std::string::npos) << p.bytes;
  std::string lz = CompressedRtf(text);
  // With the marker at offset 8 changed to LZFu, the bytes claim the other form while staying as
  // they were. They do not unpack, so no plain body is given rather than a wrong one.
  lz.replace(8, 4, "LZFu");
  CComPtr<CMessage> packed = OpenRecord(
      Record("message\n  prop 0x10090102 " + Hex(lz) + "\n  prop 0x10160003 2\nend\n"));
  EXPECT_FALSE(Get(packed.Get(), PR_BODY_W, &p));
}

// Compressed RTF as stores keep it: the example of MS-OXRTFCP, compressed
// with references into the dictionary's fixed start, unpacks to its text;
// a wrong CRC, size or end is refused.
TEST_F(MapiStoreTest, CompressedRtfIsUnpackedAsStoresKeepIt) {
  // The length 49 is passed so the string keeps the zero bytes inside the literal instead of
  // ending at the first one.
  const std::string lzfu = std::string(
      "\x2d\x00\x00\x00\x2b\x00\x00\x00\x4c\x5a\x46\x75\xf1\xc5\xc7\xa7"
      "\x03\x00\x0a\x00\x72\x63\x70\x67\x31\x32\x35\x42\x32\x0a\xf3\x20"
      "\x68\x65\x6c\x09\x00\x20\x62\x77\x05\xb0\x6c\x64\x7d\x0a\x80\x0f"
      "\xa0", 49);
  std::string rtf;
  ASSERT_TRUE(UncompressedRtf(lzfu, &rtf));
  EXPECT_EQ(rtf, "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n");
  // Four damaged copies: one bit flipped at offset 12, byte 0 changed, byte 4 changed, and the
  // first 40 bytes with byte 0 changed. Each must be refused.
  std::string badCrc = lzfu, badSize = lzfu, shortRaw = lzfu, cut = lzfu.substr(0, 40);
  badCrc[12] ^= 1;
  badSize[0] = 0x2c;
  shortRaw[4] = 0x2c;  // one byte more than it unpacks to
  cut.replace(0, 1, "\x24");  // sizes right, the text cut: the CRC fails
  for (const std::string& bad : {badCrc, badSize, shortRaw, cut})
    EXPECT_FALSE(UncompressedRtf(bad, &rtf)) << Hex(bad);
  // As a message's native body: the plain text is made from it.
  CComPtr<CMessage> packed = OpenRecord(
      Record("message\n  prop 0x10090102 " + Hex(lzfu) + "\n  prop 0x10160003 2\nend\n"));
  Prop p;
  // As the native body with marker 2, the unpacked RTF gives its plain text.
  ASSERT_TRUE(Get(packed.Get(), PR_BODY_W, &p));
  EXPECT_EQ(p.text, L"hello world");
}

TEST_F(MapiStoreTest, AStoreThatKeepsOneBodyHandsOutOneStreamForHtmlAndPlainText) {
  auto record = Record(BodiesText());
  // With sharedBodyStream, the HTML body and the 8-bit plain body come as one stream object of the
  // message.
  record->sharedBodyStream = true;
  CComPtr<CMessage> message = OpenRecord(record);
  CComPtr<IStream> html = BodyStream(message.Get(), kBodyHtmlA, MAPI_MODIFY);
  ASSERT_TRUE(html);
  IStream* first = html.Get();
  // Released by the test but kept by the message, so the next open returns the same object; that
  // makes the pointer comparison below meaningful.
  html = {};  // released, yet the message keeps it
  CComPtr<IStream> plain = BodyStream(message.Get(), PR_BODY_A, MAPI_MODIFY);
  EXPECT_EQ(plain.Get(), first) << "the very same object";
  // Asked for as PR_BODY_A, the shared stream holds the HTML bytes.
  EXPECT_EQ(Content(plain.Get()), kHtmlBody);
  Replace(plain.Get(), "<p>one body</p>");
  // One commit changes the HTML, and the plain text is then made from it.
  ASSERT_EQ(plain->Commit(STGC_OVERWRITE), S_OK);
  Prop p;
  ASSERT_TRUE(Get(message.Get(), kBodyHtmlA, &p));
  EXPECT_EQ(p.bytes, "<p>one body</p>");
  // The plain text is made from the one body.
  ASSERT_TRUE(Get(message.Get(), PR_BODY_W, &p));
  EXPECT_EQ(p.text, L"one body\r\n");
  // The UTF-16 body has streams of its own.
  CComPtr<IStream> wide = BodyStream(message.Get(), PR_BODY_W, MAPI_MODIFY);
  // The UTF-16 body is a separate object holding the derived text.
  EXPECT_NE(static_cast<IUnknown*>(wide.Get()), static_cast<IUnknown*>(plain.Get()));
  EXPECT_EQ(Content(wide.Get()), WideBytes(L"one body\r\n"));
  wide = {};
  // A stream kept past its message cannot commit into it any more.
  message = {};
  // After the message goes, the stream still reads its bytes, but Commit gives STG_E_REVERTED.
  EXPECT_EQ(Content(plain.Get()), "<p>one body</p>");
  EXPECT_EQ(plain->Commit(STGC_OVERWRITE), STG_E_REVERTED);
  plain = {};

  // Without an HTML body, the 8-bit plain body is the plain body's.
  auto textOnly = Record("message\n  prop 0x1000001F " + Utf8Hex(L"only text") + "\nend\n");
  textOnly->sharedBodyStream = true;
  CComPtr<CMessage> other = OpenRecord(textOnly);
  // With no HTML body, the shared 8-bit stream is the plain body.
  EXPECT_EQ(Content(BodyStream(other.Get(), PR_BODY_A, 0).Get()), "only text");

  // A store that keeps them apart hands out two objects with their own bodies.
  CComPtr<CMessage> apart = OpenRecord(Record(BodiesText()));
  CComPtr<IStream> a = BodyStream(apart.Get(), kBodyHtmlA, MAPI_MODIFY);
  CComPtr<IStream> b = BodyStream(apart.Get(), PR_BODY_A, MAPI_MODIFY);
  // Without sharedBodyStream, the two opens give two objects, each over its own body.
  EXPECT_NE(a.Get(), b.Get());
  EXPECT_EQ(Content(a.Get()), kHtmlBody);
  EXPECT_EQ(Content(b.Get()), Ansi(kPlain));
}

// As a heap does, the memory of a stream released goes to the next stream:
// a pointer kept past its Release compares equal to another stream.
TEST_F(MapiStoreTest, AReleasedStreamsMemoryGoesToTheNextStreamOpened) {
  CComPtr<CMessage> message = OpenRecord(Record(BodiesText()));
  CComPtr<IStream> html = BodyStream(message.Get(), kBodyHtmlA, MAPI_MODIFY);
  // Only the address is kept; the stream is released next.
  const void* kept = html.Get();
  html = {};
  CComPtr<IStream> plain = BodyStream(message.Get(), PR_BODY_A, MAPI_MODIFY);
  // The same address comes back for a new stream, so equal pointers do not prove one object. The
  // content shows this one is over the plain body, unlike the shared stream of the test before.
  EXPECT_EQ(static_cast<const void*>(plain.Get()), kept);
  EXPECT_EQ(Content(plain.Get()), Ansi(kPlain)) << "yet another stream, over the plain body";
}

TEST_F(MapiStoreTest, BodyStreamsOfAReadOnlyMessageOrStoreRefuseMapiModify) {
  auto record = Record(BodiesText());
  // Without that bit, every body refuses MAPI_MODIFY, with or without MAPI_CREATE, and still opens
  // for reading.
  record->supportMask &= ~0x8UL;  // without STORE_MODIFY_OK
  CComPtr<CMessage> message = OpenRecord(record);
  for (ULONG tag : {PR_BODY_W, PR_BODY_A, kBodyHtmlA}) {
    for (ULONG flags : {ULONG(MAPI_MODIFY), ULONG(MAPI_CREATE | MAPI_MODIFY)}) {
      HRESULT hr = S_OK;
      EXPECT_FALSE(BodyStream(message.Get(), tag, flags, &hr));
      EXPECT_EQ(hr, MAPI_E_NO_ACCESS) << std::hex << tag << " " << flags;
    }
    EXPECT_TRUE(BodyStream(message.Get(), tag, 0)) << "reading is fine";
  }
  record->supportMask |= 0x8;
  record->sharedBodyStream = true;
  // The store is writable again, but the message is made with false as its second argument; the
  // checks below show that makes it read-only.
  CComPtr<CMessage> readOnly = CComPtr<CMessage>::Attach(new CMessage(record, false));
  HRESULT hr = S_OK;
  EXPECT_FALSE(BodyStream(readOnly.Get(), kBodyHtmlA, MAPI_MODIFY, &hr));
  EXPECT_EQ(hr, MAPI_E_NO_ACCESS);
  CComPtr<IStream> shared = BodyStream(readOnly.Get(), kBodyHtmlA, 0);
  // The shared stream was opened to read. Asking for it again through PR_BODY_A with MAPI_MODIFY
  // is refused, so the shared object gives no way around the access mode.
  EXPECT_FALSE(BodyStream(readOnly.Get(), PR_BODY_A, MAPI_MODIFY, &hr));
  EXPECT_EQ(hr, MAPI_E_NO_ACCESS) << "the shared stream too";
  // Nor can the read-only shared stream be written.
  EXPECT_EQ(shared->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
}

TEST_F(MapiStoreTest, StreamFaultsFailOpeningOrCommittingTheirExactTag) {
  // open-stream and commit-stream each name a full tag: PR_BODY_W, and the 8-bit HTML tag.
  const std::string faults = "  fault open-stream 0x1000001F\n  fault commit-stream 0x1013001E\n"
                             "  fault parent-entry-id\n";
  auto record = Record(BodiesText(faults));
  Store().AddMessage(record, L"");
  CComPtr<CMessage> message = OpenRecord(record);
  HRESULT hr = S_OK;
  EXPECT_FALSE(BodyStream(message.Get(), PR_BODY_W, MAPI_MODIFY, &hr));
  EXPECT_EQ(hr, MAPI_E_CALL_FAILED);
  EXPECT_FALSE(BodyStream(message.Get(), PR_BODY_W, MAPI_CREATE | MAPI_MODIFY, &hr));
  EXPECT_EQ(hr, MAPI_E_CALL_FAILED);
  // PR_BODY_A has the same id but another type, so the exact-tag fault does not strike, and its
  // commit goes through.
  CComPtr<IStream> narrow = BodyStream(message.Get(), PR_BODY_A, MAPI_MODIFY);
  ASSERT_TRUE(narrow) << "the 8-bit view of the same body opens";
  ASSERT_EQ(narrow->Commit(STGC_OVERWRITE), S_OK);
  CComPtr<IStream> html = BodyStream(message.Get(), kBodyHtmlA, MAPI_MODIFY);
  ASSERT_TRUE(html);
  const std::string before = Content(html.Get());
  Replace(html.Get(), "lost");
  // Commit through the faulted tag fails, and the HTML stays as it was.
  EXPECT_EQ(html->Commit(STGC_OVERWRITE), MAPI_E_CALL_FAILED);
  Prop p;
  ASSERT_TRUE(Get(message.Get(), kBodyHtmlA, &p));
  EXPECT_EQ(p.bytes, before);
  // parent-entry-id hides PR_PARENT_ENTRYID, though the message is in the store.
  EXPECT_FALSE(Get(message.Get(), PR_PARENT_ENTRYID, &p));
  // Kept by the store and written back as read.
  ASSERT_EQ(message->SaveChanges(0), S_OK);
  std::string written = WriteMessageText(record->saved);
  // Written back in the store's own order, parent-entry-id first, not in the order given.
  EXPECT_NE(written.find("  fault parent-entry-id\n  fault open-stream 0x1000001F\n"
                         "  fault commit-stream 0x1013001E\n"),
            std::string::npos)
      << written;
  MessageData data;
  std::string error;
  // A value that is not a full tag is refused, with its line named.
  EXPECT_FALSE(ReadMessageText("message\n  fault open-stream 0x1000\nend\n", &data, &error));
  EXPECT_NE(error.find("line 2: fault open-stream takes a property tag"), std::string::npos)
      << error;
}

TEST_F(MapiStoreTest, TheSupportMaskTellsWhetherTheStoreKeepsRtfInStep) {
  Prop p;
  ASSERT_TRUE(Get(message_.Get(), PR_STORE_SUPPORT_MASK, &p));
  // The default mask has 0x800 set, which the message calls STORE_RTF_OK.
  EXPECT_EQ(p.number & 0x800, 0x800) << "STORE_RTF_OK by default";
  record_->supportMask &= ~0x800UL;
  ASSERT_TRUE(Get(message_.Get(), PR_STORE_SUPPORT_MASK, &p));
  EXPECT_EQ(p.number & 0x800, 0);
  // Taking 0x800 away leaves 0x8, so the store still takes changes.
  EXPECT_EQ(p.number & 0x8, 0x8) << "and still takes changes";
  // Set directly, to show how the description lists RTFSync calls after the saves.
  record_->rtfSyncFlags = {2, 2};
  EXPECT_NE(DescribeMessage(*record_).find("    saves: none\n    RTFSync: 0x2 0x2\n"),
            std::string::npos)
      << DescribeMessage(*record_);
}

TEST_F(MapiStoreTest, TheBodiesAreDescribedWithTheirExactBytes) {
  auto record = Record(BodiesText());
  CComPtr<CMessage> message = OpenRecord(record);
  CComPtr<IStream> wide = BodyStream(message.Get(), PR_BODY_W, MAPI_MODIFY);
  // Written through UTF-16: a check mark, " Scanned", a bare LF, a CR and a backslash, 12
  // characters. The description shows the saved and the unsaved working bodies, with non-ASCII as
  // UTF-8 \x bytes, CR, LF and backslash escaped, and the HTML made from the new text as 55 bytes.
  Replace(wide.Get(), WideBytes(L"\u2713 Scanned\n\r\\"));
  ASSERT_EQ(wide->Commit(STGC_OVERWRITE), S_OK);
  // The plain text written is the open message's native body; its HTML is
  // made from it.
  EXPECT_EQ(DescribeBodies(*record, &message->Working().props),
            "    native html\n    unsaved native text\n"
            "    html (PT_BINARY) 38 bytes: <html><body><p>Hello</p></body></html>\n"
            "    unsaved html (PT_BINARY) 55 bytes: <html><body>\\r\\n&#10003; "
            "Scanned<br>\\r\\n\\\\\\r\\n</body></html>\\r\\n\n"
            "    text (PT_UNICODE) 22 characters: H\\xc3\\xa4llo Tom,\\r\\nsee you.\\r\\n\n"
            "    unsaved text (PT_UNICODE) 12 characters: \\xe2\\x9c\\x93 Scanned\\n\\r\\\\\n");
  // A message without bodies is described as having no native body, no HTML and no text.
  EXPECT_EQ(DescribeBodies(*Record("message\nend\n")), "    native none\n    no html\n    no text\n");
  // The message's description gives the saved sizes of both bodies.
  EXPECT_NE(DescribeMessage(*record).find("    html body 38 bytes\n    body 23 bytes\n"),
            std::string::npos)
      << DescribeMessage(*record);
}

TEST_F(MapiStoreTest, AFolderOpenedForReadingMakesNoFolderAndMovesNothing) {
  Store().AddMessage(record_, L"");
  // Opens a store object by id with the given flags and takes it as a folder.
  auto open = [](const char* id, ULONG flags) {
    CComPtr<IUnknown> unknown;
    ULONG type = 0;
    EXPECT_EQ(CMsgStore::OpenById(id, flags, &type, unknown.Out()), S_OK) << id;
    CComPtr<IMAPIFolder> folder;
    EXPECT_EQ(unknown->QueryInterface(IID_IMAPIFolder, folder.OutVoid()), S_OK);
    return folder;
  };
  char name[] = "Reading";
  CComPtr<IMAPIFolder> made;
  // The top opened without flags makes no folder, even with OPEN_IF_EXISTS.
  EXPECT_EQ(open(CStoreModel::kSubtreeId, 0)->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(name),
                                                           nullptr, nullptr, OPEN_IF_EXISTS, made.Out()),
            MAPI_E_NO_ACCESS);
  CComPtr<IMAPIFolder> top = open(CStoreModel::kSubtreeId, MAPI_MODIFY | 0x200 /* MAPI_NO_CACHE */);
  // Opened for writing, the top refuses a search folder as unsupported and makes a generic one.
  EXPECT_EQ(top->CreateFolder(FOLDER_SEARCH, reinterpret_cast<LPTSTR>(name), nullptr, nullptr,
                              OPEN_IF_EXISTS, made.Out()),
            MAPI_E_NO_SUPPORT);
  ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(name), nullptr, nullptr,
                              OPEN_IF_EXISTS, made.Out()),
            S_OK);
  std::string id = "m1";
  SBinary entry{static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(&id[0])};
  ENTRYLIST list{1, &entry};
  // A source opened without flags moves nothing.
  EXPECT_EQ(open(CStoreModel::kInboxId, 0)->CopyMessages(&list, nullptr, made.Get(), 0, nullptr,
                                                         MESSAGE_MOVE),
            MAPI_E_NO_ACCESS);
  CComPtr<IMAPIFolder> target = open("folder:1", 0);
  // A writable source with a target folder opened without flags moves nothing either, so both ends
  // need write access.
  EXPECT_EQ(open(CStoreModel::kInboxId, MAPI_BEST_ACCESS)
                ->CopyMessages(&list, nullptr, target.Get(), 0, nullptr, MESSAGE_MOVE),
            MAPI_E_NO_ACCESS);
  // The refused moves left the message in the Inbox.
  EXPECT_EQ(Store().FolderName(record_->folderId), L"Inbox");
  EXPECT_EQ(open(CStoreModel::kInboxId, MAPI_BEST_ACCESS)
                ->CopyMessages(&list, nullptr, made.Get(), 0, nullptr, MESSAGE_MOVE),
            S_OK);
  EXPECT_EQ(Store().FolderName(record_->folderId), L"Reading");
}

// The session's second store (an Outlook.com account): its own folders,
// Inbox and junk folder, found the way MAPI finds them; entry ids say which
// store they belong to, so each store opens only its own objects while the
// session opens either's; a move may cross stores.
TEST_F(MapiStoreTest, ASecondStoreKeepsItsOwnFoldersAndOpensOnlyWhatIsItsOwn) {
  // The test's message goes into the second store, and p1 into the personal one.
  Store().AddMessage(record_, L"", CStoreModel::kSecondStoreId);
  auto personalMail = std::make_shared<MessageRecord>();
  personalMail->entryId = L"p1";
  Store().AddMessage(personalMail, L"");
  auto session = CComPtr<CSession>::Attach(new CSession());
  CComPtr<IMAPITable> stores;
  ASSERT_EQ(session->GetMsgStoresTable(0, stores.Out()), S_OK);
  SizedSPropTagArray(3, columns) = {3, {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_DEFAULT_STORE}};
  ASSERT_EQ(stores->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0), S_OK);
  RowSet rows;
  ASSERT_EQ(stores->QueryRows(10, 0, &rows.rows), S_OK);
  // Three stores; the third row is the second account's.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_STREQ(rows[2].lpProps[0].Value.lpszW, L"Outlook.com");
  EXPECT_EQ(rows[2].lpProps[2].Value.b, 0) << "not the default store";
  const SBinary& id = rows[2].lpProps[1].Value.bin;
  CComPtr<IMsgStore> second, personal;
  ASSERT_EQ(session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                  MDB_NO_DIALOG | MAPI_BEST_ACCESS, second.Out()),
            S_OK);
  // The personal store is opened by its entry id, the text of kStoreId taken as bytes.
  std::string personalId = CStoreModel::kStoreId;
  ASSERT_EQ(session->OpenMsgStore(0, static_cast<ULONG>(personalId.size()),
                                  reinterpret_cast<LPENTRYID>(&personalId[0]), nullptr,
                                  MDB_NO_DIALOG | MAPI_BEST_ACCESS, personal.Out()),
            S_OK);
  Prop p;
  ASSERT_TRUE(Get(message_.Get(), PR_STORE_ENTRYID, &p));
  // The message reports the store it is in.
  EXPECT_EQ(p.bytes, CStoreModel::kSecondStoreId);

  // Opens an entry id in a store or a folder. An empty id goes as a null pointer with size 0,
  // which opens the store's root below.
  auto open = [](IMAPIProp* container, const std::string& entryId, ULONG* type,
                 CComPtr<IUnknown>* out) {
    std::string bytes = entryId;
    LPENTRYID entry = bytes.empty() ? nullptr : reinterpret_cast<LPENTRYID>(&bytes[0]);
    if (auto* store = dynamic_cast<CMsgStore*>(container))
      return store->OpenEntry(static_cast<ULONG>(bytes.size()), entry, nullptr, MAPI_BEST_ACCESS,
                              type, out->Out());
    if (auto* folder = dynamic_cast<CFolder*>(container))
      return folder->OpenEntry(static_cast<ULONG>(bytes.size()), entry, nullptr,
                               MAPI_BEST_ACCESS, type, out->Out());
    // Neither a store nor a folder: E_FAIL.
    return static_cast<HRESULT>(E_FAIL);
  };
  // Its receive folder is its own Inbox, which names its own junk folder.
  ULONG size = 0;
  LPENTRYID inboxId = nullptr;
  // With no message class, the receive folder is the second store's Inbox. The returned buffer is
  // freed once copied.
  ASSERT_EQ(second->GetReceiveFolder(nullptr, 0, &size, &inboxId, nullptr), S_OK);
  std::string inbox(reinterpret_cast<char*>(inboxId), size);
  FreeBuffer(inboxId);
  EXPECT_EQ(inbox, Store().InboxOf(CStoreModel::kSecondStoreId));
  EXPECT_NE(inbox, CStoreModel::kInboxId);
  ULONG type = 0;
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(open(second.Get(), inbox, &type, &unknown), S_OK);
  CComPtr<IMAPIFolder> secondInbox;
  ASSERT_EQ(unknown->QueryInterface(IID_IMAPIFolder, secondInbox.OutVoid()), S_OK);
  // A multi-valued binary property of the Inbox. Its fifth entry, index 4, is the id Where names
  // as the junk folder, so at least five entries are needed.
  SizedSPropTagArray(1, renTags) = {1, {PROP_TAG(PT_MV_BINARY, 0x36D8)}};
  ULONG count = 0;
  LPSPropValue ren = nullptr;
  ASSERT_EQ(secondInbox->GetProps(reinterpret_cast<LPSPropTagArray>(&renTags), 0, &count, &ren),
            S_OK);
  ASSERT_EQ(ren->ulPropTag, static_cast<ULONG>(PROP_TAG(PT_MV_BINARY, 0x36D8)));
  ASSERT_GE(ren->Value.MVbin.cValues, 5u);
  std::string junk(reinterpret_cast<char*>(ren->Value.MVbin.lpbin[4].lpb),
                   ren->Value.MVbin.lpbin[4].cb);
  FreeBuffer(ren);
  EXPECT_EQ(Store().Where(junk), L"Junk Email of store Outlook.com");
  ASSERT_TRUE(Get(second.Get(), PR_IPM_SUBTREE_ENTRYID, &p));
  // The top of its folders belongs to the second store.
  EXPECT_EQ(Store().StoreOf(p.bytes), CStoreModel::kSecondStoreId);

  // Each store opens its own folders and messages only; the session either.
  struct Case {
    const char* what;
    IMAPIProp* container;
    std::string entryId;
    HRESULT expected;
  } const cases[] = {
      {"the second store, its Inbox", second.Get(), inbox, S_OK},
      {"the second store, its message", second.Get(), "m1", S_OK},
      {"the second store, its root", second.Get(), "", S_OK},
      {"the second store, the personal Inbox", second.Get(), CStoreModel::kInboxId,
       MAPI_E_INVALID_ENTRYID},
      {"the second store, a personal message", second.Get(), "p1", MAPI_E_INVALID_ENTRYID},
      {"the personal store, the second Inbox", personal.Get(), inbox, MAPI_E_INVALID_ENTRYID},
      {"the personal store, the second's message", personal.Get(), "m1", MAPI_E_INVALID_ENTRYID},
      {"the personal store, its message", personal.Get(), "p1", S_OK},
      {"the personal store, an unknown id", personal.Get(), "nothing", MAPI_E_NOT_FOUND},
      {"the second Inbox, a personal message", secondInbox.Get(), "p1", MAPI_E_INVALID_ENTRYID},
      {"the second Inbox, its store's message", secondInbox.Get(), "m1", S_OK},
  };
  // A store opens only entry ids of its own and refuses the other store's with
  // MAPI_E_INVALID_ENTRYID. An id of neither store is MAPI_E_NOT_FOUND, and a folder refuses
  // another store's message the same way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CComPtr<IUnknown> object;
    EXPECT_EQ(open(c.container, c.entryId, &type, &object), c.expected);
  }
  CComPtr<IMAPIFolder> root;
  ASSERT_EQ(open(second.Get(), "", &type, &unknown), S_OK);
  ASSERT_EQ(unknown->QueryInterface(IID_IMAPIFolder, root.OutVoid()), S_OK);
  ASSERT_TRUE(Get(root.Get(), PR_ENTRYID, &p));
  // The empty id opened the second store's root.
  EXPECT_EQ(p.bytes, Store().RootOf(CStoreModel::kSecondStoreId));
  for (const std::string& id : {inbox, std::string("m1"), std::string(CStoreModel::kInboxId),
                                std::string("p1")}) {
    CComPtr<IUnknown> object;
    std::string bytes = id;
    // The session opens ids of both stores.
    EXPECT_EQ(session->OpenEntry(static_cast<ULONG>(bytes.size()),
                                 reinterpret_cast<LPENTRYID>(&bytes[0]), nullptr,
                                 MAPI_BEST_ACCESS, &type, object.Out()),
              S_OK)
        << id;
  }

  // A folder made below the second store's top is in that store.
  ASSERT_TRUE(Get(second.Get(), PR_IPM_SUBTREE_ENTRYID, &p));
  ASSERT_EQ(open(second.Get(), p.bytes, &type, &unknown), S_OK);
  CComPtr<IMAPIFolder> top;
  ASSERT_EQ(unknown->QueryInterface(IID_IMAPIFolder, top.OutVoid()), S_OK);
  char name[] = "Projects";
  CComPtr<IMAPIFolder> made;
  ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(name), nullptr, nullptr,
                              OPEN_IF_EXISTS, made.Out()),
            S_OK);
  ASSERT_TRUE(Get(made.Get(), PR_ENTRYID, &p));
  // A folder made below the second store's top belongs to that store.
  EXPECT_EQ(Store().Where(p.bytes), L"Projects of store Outlook.com");
  // The mail moves into its own store's junk folder, and its description
  // says which store that is in.
  ASSERT_EQ(open(second.Get(), junk, &type, &unknown), S_OK);
  CComPtr<IMAPIFolder> junkFolder;
  ASSERT_EQ(unknown->QueryInterface(IID_IMAPIFolder, junkFolder.OutVoid()), S_OK);
  std::string entry = "m1";
  SBinary bin{static_cast<ULONG>(entry.size()), reinterpret_cast<LPBYTE>(&entry[0])};
  ENTRYLIST list{1, &bin};
  // The move goes from the second Inbox into the second store's junk folder, and the description
  // names that store.
  EXPECT_EQ(secondInbox->CopyMessages(&list, nullptr, junkFolder.Get(), 0, nullptr, MESSAGE_MOVE),
            S_OK);
  EXPECT_NE(DescribeMessage(*record_).find("    in folder Junk Email of store Outlook.com\n"),
            std::string::npos)
      << DescribeMessage(*record_);
  ASSERT_EQ(session->Logoff(0, 0, 0), S_OK);
}

// ---- a logon of its own, through the library ----

// The library as the add-in's MAPI loader and the host find it.
struct MapiLibrary {
  // Members are set in the order declared, so dll must come first: every later initializer looks
  // up its export in it.
  HMODULE dll = LoadLibraryA(MAPI_STANDIN_PATH);
  template <typename Fn>
  Fn Find(const char* name) const {
    // Cast through void* so the address GetProcAddress gives turns into any function pointer type.
    // A missing export gives null, which Complete reports.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
  }
  HRESULT(STDAPICALLTYPE* initialize)(LPVOID) = Find<decltype(initialize)>("MAPIInitialize");
  void(STDAPICALLTYPE* uninitialize)() = Find<decltype(uninitialize)>("MAPIUninitialize");
  HRESULT(STDAPICALLTYPE* logon)(ULONG_PTR, LPTSTR, LPTSTR, ULONG, LPMAPISESSION*) =
      Find<decltype(logon)>("MAPILogonEx");
  ULONG(STDAPICALLTYPE* freeBuffer)(LPVOID) = Find<decltype(freeBuffer)>("MAPIFreeBuffer");
  void(STDAPICALLTYPE* freeRows)(LPSRowSet) = Find<decltype(freeRows)>("FreeProws");
  HRESULT(STDAPICALLTYPE* getOne)(LPMAPIPROP, ULONG, LPSPropValue*) =
      Find<decltype(getOne)>("HrGetOneProp");
  HRESULT(STDAPICALLTYPE* rtfSync)(LPMESSAGE, ULONG, BOOL*) = Find<decltype(rtfSync)>("RTFSync");
  StandinLoadMessageFn load = Find<StandinLoadMessageFn>("StandinLoadMessage");
  StandinSetMessageOptionsFn options = Find<StandinSetMessageOptionsFn>("StandinSetMessageOptions");
  StandinPutInFolderFn putInFolder = Find<StandinPutInFolderFn>("StandinPutInFolder");
  StandinSetStoreFaultFn storeFault = Find<StandinSetStoreFaultFn>("StandinSetStoreFault");
  StandinSetBodyStreamsFn bodyStreams = Find<StandinSetBodyStreamsFn>("StandinSetBodyStreams");
  StandinMakeFolderFn makeFolder = Find<StandinMakeFolderFn>("StandinMakeFolder");
  StandinMessageFolderFn folderOf = Find<StandinMessageFolderFn>("StandinMessageFolder");
  StandinDescribeMessageFn describe = Find<StandinDescribeMessageFn>("StandinDescribeMessage");
  StandinDescribeBodiesFn describeBodies = Find<StandinDescribeBodiesFn>("StandinDescribeBodies");
  StandinSessionCountsFn sessions = Find<StandinSessionCountsFn>("StandinSessionCounts");
  StandinCountFn initializeDepth = Find<StandinCountFn>("StandinInitializeDepth");
  StandinCountFn liveObjects = Find<StandinCountFn>("StandinLiveObjects");
  StandinCountFn liveBuffers = Find<StandinCountFn>("StandinLiveBuffers");

  // True only when the library loaded and every export was found.
  bool Complete() const {
    return dll && initialize && uninitialize && logon && freeBuffer && freeRows && getOne &&
           rtfSync && load && options && putInFolder && storeFault && bodyStreams && makeFolder &&
           folderOf && describe && describeBodies && sessions && initializeDepth && liveObjects &&
           liveBuffers;
  }
  // A message of the library's store from a message text, in the Inbox.
  CComPtr<IMessage> Load(const std::string& text, const wchar_t* entryId) const {
    wchar_t folder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, folder);
    // A temporary file named for the entry id, so each id writes a different file. It is deleted
    // once loaded.
    std::wstring path = std::wstring(folder) + L"mapistore-" + entryId + L".msgtxt";
    std::ofstream(path.c_str(), std::ios::binary) << text;
    CComPtr<IMessage> message;
    char error[128] = "";
    EXPECT_EQ(load(path.c_str(), entryId, message.Out(), error, sizeof error), S_OK) << error;
    DeleteFileW(path.c_str());
    return message;
  }
  std::string FolderOf(IMessage* message) const {
    wchar_t name[128] = L"";
    // The folder name as wide text of up to 128 characters, converted to UTF-8 for comparing with
    // plain strings.
    folderOf(message, name, 128);
    char narrow[256] = "";
    WideCharToMultiByte(CP_UTF8, 0, name, -1, narrow, sizeof narrow, nullptr, nullptr);
    return narrow;
  }
  template <typename Fn>
  std::string Text(Fn fn, IMessage* message) const {
    // Called first with no buffer to get the length, then with room for it plus a terminator. The
    // string is cut to the length the second call returns.
    std::string text(fn(message, nullptr, 0) + 1, '\0');
    text.resize(fn(message, &text[0], static_cast<DWORD>(text.size())));
    return text;
  }
};

// The steps of a move into the junk folder through a session of its own,
// as the add-in takes them: where they stopped, or what the move answered
// and which folder it moved from.
std::string MoveInSession(const MapiLibrary& lib, IMAPISession* session, IMessage* message,
                          const char* junk) {
  // Every step that fails returns its name, in the order the add-in takes them, so a fault shows
  // where the move stopped. Objects are held by CComPtr, and each buffer is freed before any
  // return that follows its allocation.
  CComPtr<IMAPITable> stores;
  if (FAILED(session->GetMsgStoresTable(0, stores.Out()))) return "no store table";
  SizedSPropTagArray(3, columns) = {3, {PR_DISPLAY_NAME_A, PR_ENTRYID, PR_DEFAULT_STORE}};
  if (FAILED(stores->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0)))
    return "no store columns";
  CComPtr<IMsgStore> store;
  for (;;) {
    LPSRowSet rows = nullptr;
    if (FAILED(stores->QueryRows(1, 0, &rows))) return "no store rows";
    // A row set of none is the end of the table, yet it is freed like any other.
    bool end = rows->cRows == 0;
    // The default flag is checked by its tag first, so a row whose flag came back as PT_ERROR is
    // not taken for the default store.
    if (!end && rows->aRow[0].lpProps[2].ulPropTag == PR_DEFAULT_STORE &&
        rows->aRow[0].lpProps[2].Value.b) {
      const SBinary& id = rows->aRow[0].lpProps[1].Value.bin;
      HRESULT hr = session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                         MDB_NO_DIALOG | MAPI_BEST_ACCESS, store.Out());
      // Freed before the result is acted on, so a failed open returns with the rows already freed.
      lib.freeRows(rows);
      if (FAILED(hr)) return "store not opened";
      break;
    }
    lib.freeRows(rows);
    if (end) return "no default store";
  }
  // Opens a folder of the chosen store by entry id; the type must come back as MAPI_FOLDER.
  auto openFolder = [&](const SBinary& id, ULONG flags, CComPtr<IMAPIFolder>* folder) {
    CComPtr<IUnknown> unknown;
    ULONG type = 0;
    HRESULT hr = store->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, flags,
                                  &type, unknown.Out());
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(type, static_cast<ULONG>(MAPI_FOLDER));
      hr = unknown->QueryInterface(IID_IMAPIFolder, folder->OutVoid());
    }
    return hr;
  };
  LPSPropValue value = nullptr;
  if (FAILED(lib.getOne(store.Get(), PR_IPM_SUBTREE_ENTRYID, &value))) return "no subtree id";
  CComPtr<IMAPIFolder> top;
  // The subtree is opened for writing so a folder can be made in it, with the flag labelled
  // MAPI_NO_CACHE as the add-in passes it.
  HRESULT hr = openFolder(value->Value.bin, MAPI_MODIFY | 0x200 /* MAPI_NO_CACHE */, &top);
  lib.freeBuffer(value);
  if (FAILED(hr)) return "subtree not opened";
  CComPtr<IMAPITable> hierarchy;
  // The hierarchy table and its columns are asked for but not read, as the add-in does before
  // CreateFolder. A fault in either stops the move there.
  if (FAILED(top->GetHierarchyTable(0, hierarchy.Out()))) return "no hierarchy table";
  SizedSPropTagArray(2, folderColumns) = {2, {PR_DISPLAY_NAME_A, PR_ENTRYID}};
  if (FAILED(hierarchy->SetColumns(reinterpret_cast<LPSPropTagArray>(&folderColumns), 0)))
    return "no hierarchy columns";
  CComPtr<IMAPIFolder> junkFolder;
  // OPEN_IF_EXISTS opens the junk folder when there is one and makes it otherwise.
  if (FAILED(top->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(const_cast<char*>(junk)),
                               nullptr, nullptr, OPEN_IF_EXISTS, junkFolder.Out())))
    return "no junk folder";
  CComPtr<IMAPIFolder> source;
  std::string from = "parent";
  // The source is the folder the message names as its parent. If the property is missing or the
  // folder will not open, source stays empty.
  if (SUCCEEDED(lib.getOne(message, PR_PARENT_ENTRYID, &value))) {
    openFolder(value->Value.bin, MAPI_BEST_ACCESS, &source);
    lib.freeBuffer(value);
  }
  // Then the store's receive folder stands in, opened for writing, and the result says so.
  if (!source) {
    from = "receive folder";
    ULONG size = 0;
    LPENTRYID inbox = nullptr;
    if (FAILED(store->GetReceiveFolder(nullptr, 0, &size, &inbox, nullptr)))
      return "no receive folder";
    SBinary id{size, reinterpret_cast<LPBYTE>(inbox)};
    hr = openFolder(id, MAPI_MODIFY | 0x200, &source);
    lib.freeBuffer(inbox);
    if (FAILED(hr)) return "receive folder not opened";
  }
  if (FAILED(lib.getOne(message, PR_ENTRYID, &value))) return "no entry id";
  // The list points into value, so value is freed only after the move.
  ENTRYLIST list{1, &value->Value.bin};
  hr = source->CopyMessages(&list, nullptr, junkFolder.Get(), 0, nullptr, MESSAGE_MOVE);
  lib.freeBuffer(value);
  char text[80];
  // The move's result as eight hex digits: 0x00000000 for success, and otherwise the failure or
  // warning code the call gave.
  std::snprintf(text, sizeof text, "moved from the %s: 0x%08lX", from.c_str(),
                static_cast<unsigned long>(hr));
  return text;
}

std::string MoveToJunk(const MapiLibrary& lib, IMessage* message, const char* junk) {
  // Version and multithreaded notifications, as the add-in initializes.
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
  if (FAILED(lib.initialize(&init))) return "not initialized";
  std::string result;
  CComPtr<IMAPISession> session;
  char profile[] = "";
  // The empty profile with MAPI_USE_DEFAULT takes the default profile, and MAPI_NEW_SESSION asks
  // for a session of its own.
  if (FAILED(lib.logon(0, reinterpret_cast<LPTSTR>(profile), nullptr,
                       MAPI_EXTENDED | MAPI_USE_DEFAULT | MAPI_NEW_SESSION, session.Out()))) {
    result = "no logon";
  } else {
    result = MoveInSession(lib, session.Get(), message, junk);
    // Logoff is made only after a logon that gave a session.
    EXPECT_EQ(session->Logoff(0, 0, 0), S_OK);
  }
  // The session is released before MAPIUninitialize, so no object of it outlives the
  // initialization. The depth checks in the tests rely on the two balancing.
  session = {};
  lib.uninitialize();
  return result;
}

TEST_F(MapiStoreTest, ALogonOfItsOwnMovesOutlooksMessageIntoTheJunkFolder) {
  MapiLibrary lib;
  ASSERT_TRUE(lib.Complete());
  // All store faults off; nullptr stands for no folder name.
  ASSERT_EQ(lib.storeFault("all", nullptr, FALSE), S_OK);
  CComPtr<IMessage> message = lib.Load(kSample, L"junk-move");
  // A loaded message starts in the Inbox.
  EXPECT_EQ(lib.FolderOf(message.Get()), "Inbox");
  // Outlook's store has its junk folder: the move opens it, makes none.
  ASSERT_TRUE(SUCCEEDED(lib.makeFolder(L"Junk E-mail")));
  // Taken after setup, so the move's own logon, objects and buffers are what is compared.
  LONG logons = 0, logoffs = 0;
  lib.sessions(&logons, &logoffs);
  long objects = lib.liveObjects(), buffers = lib.liveBuffers();
  // No MAPIInitialize is outstanding at the start.
  ASSERT_EQ(lib.initializeDepth(), 0);

  CComPtr<IMAPISession> session;
  char profile[] = "";
  // Before MAPIInitialize, a logon fails with MAPI_E_NOT_INITIALIZED.
  EXPECT_EQ(lib.logon(0, reinterpret_cast<LPTSTR>(profile), nullptr, 0x62, session.Out()),
            MAPI_E_NOT_INITIALIZED);
  // Version 1 is refused as a wrong version, and flags 0x100 as unknown.
  MAPIINIT_0 version{1, 0}, flags{MAPI_INIT_VERSION, 0x100};
  EXPECT_EQ(lib.initialize(&version), MAPI_E_VERSION);
  EXPECT_EQ(lib.initialize(&flags), MAPI_E_UNKNOWN_FLAGS);
  // A null init is accepted, and it must be matched by the MAPIUninitialize below.
  ASSERT_EQ(lib.initialize(nullptr), S_OK);
  // MAPI_EXTENDED alone, with an empty profile and no MAPI_USE_DEFAULT, has no profile to log on
  // to.
  EXPECT_EQ(lib.logon(0, reinterpret_cast<LPTSTR>(profile), nullptr, MAPI_EXTENDED, session.Out()),
            MAPI_E_LOGON_FAILED)
      << "no profile named, none to take by default";
  lib.uninitialize();
  EXPECT_EQ(lib.initializeDepth(), 0);

  // The parent is the Inbox, which opens, so the move goes from it.
  EXPECT_EQ(MoveToJunk(lib, message.Get(), "Junk E-mail"), "moved from the parent: 0x00000000");
  EXPECT_EQ(lib.FolderOf(message.Get()), "Junk E-mail");
  LPSPropValue parent = nullptr;
  ASSERT_EQ(lib.getOne(message.Get(), PR_PARENT_ENTRYID, &parent), S_OK);
  // The junk folder exists once, whatever the letter case asked; S_FALSE says it was already
  // there.
  EXPECT_EQ(lib.makeFolder(L"JUNK E-MAIL"), S_FALSE) << "one junk folder, letter case ignored";
  lib.freeBuffer(parent);
  EXPECT_NE(lib.Text(lib.describe, message.Get()).find("    in folder Junk E-mail\n"),
            std::string::npos);
  LONG logonsAfter = 0, logoffsAfter = 0;
  lib.sessions(&logonsAfter, &logoffsAfter);
  EXPECT_EQ(logonsAfter, logons + 1);
  EXPECT_EQ(logoffsAfter, logoffs + 1);
  EXPECT_EQ(lib.initializeDepth(), 0);
  // The logon released every object it made and freed every buffer.
  EXPECT_EQ(lib.liveObjects(), objects) << "every object of the logon released";
  EXPECT_EQ(lib.liveBuffers(), buffers) << "every buffer freed";

  // Without a junk folder the move makes one.
  CComPtr<IMessage> other = lib.Load(kSample, L"junk-move-made");
  // A second message and a name with no folder yet: the move makes Spam Folder and moves into it.
  EXPECT_EQ(MoveToJunk(lib, other.Get(), "Spam Folder"), "moved from the parent: 0x00000000");
  EXPECT_EQ(lib.FolderOf(other.Get()), "Spam Folder");
}

// Each fault of the store, and of the message, stops the move where the
// add-in would stop; the message stays where it was.
TEST_F(MapiStoreTest, StoreFaultsStopTheMoveWhereTheyStrike) {
  MapiLibrary lib;
  ASSERT_TRUE(lib.Complete());
  // The junk folder exists for every case, so CreateFolder opens it unless a fault stops it.
  ASSERT_TRUE(SUCCEEDED(lib.makeFolder(L"Junk E-mail")));
  // open-folder strikes the folder it names. junk e-mail in lower case stops the junk folder from
  // opening. Archive stops the parent, so the Inbox stands in and the move warns, since the
  // message is not there. Inbox stops the receive folder.
  struct Case {
    const char* fault;          // a store fault, null: none
    const wchar_t* folder;      // its folder name
    const char* messageFaults;  // message text lines
    const wchar_t* start;       // the folder the message is in, null: the Inbox
    const char* result;
    const char* end;            // the folder it ends in
  } const cases[] = {
      {"logon", nullptr, "", nullptr, "no logon", "Inbox"},
      {"stores-table", nullptr, "", nullptr, "no store table", "Inbox"},
      {"no-default-store", nullptr, "", nullptr, "no default store", "Inbox"},
      {"open-store", nullptr, "", nullptr, "store not opened", "Inbox"},
      {"subtree-id", nullptr, "", nullptr, "no subtree id", "Inbox"},
      {"open-subtree", nullptr, "", nullptr, "subtree not opened", "Inbox"},
      {"hierarchy-table", nullptr, "", nullptr, "no hierarchy table", "Inbox"},
      {"create-folder", nullptr, "", nullptr, "no junk folder", "Inbox"},
      {"open-folder", L"junk e-mail", "", nullptr, "no junk folder", "Inbox"},
      {"move", nullptr, "", nullptr, "moved from the parent: 0x80004005", "Inbox"},
      // The parent folder cannot be opened: the receive folder stands in.
      {"open-folder", L"Archive", "", L"Archive", "moved from the receive folder: 0x00040680",
       "Archive"},
      {"open-folder", L"Inbox", "", nullptr, "receive folder not opened", "Inbox"},
      {nullptr, nullptr, "  fault parent-entry-id\n", nullptr,
       "moved from the receive folder: 0x00000000", "Junk E-mail"},
      {nullptr, nullptr, "  fault parent-entry-id\n", L"Archive",
       "moved from the receive folder: 0x00040680", "Archive"},
      {"receive-folder", nullptr, "  fault parent-entry-id\n", nullptr, "no receive folder", "Inbox"},
      {nullptr, nullptr, "  fault entry-id\n", nullptr, "no entry id", "Inbox"},
  };
  // For each case: faults off, a new message with the case's fault lines, placed in its start
  // folder, then the store fault set. The move must stop at the named step, the message must end
  // in the named folder, and nothing may be left alive or unfreed.
  int n = 0;
  for (const Case& c : cases) {
    std::string what = std::string(c.fault ? c.fault : "") + " " + c.messageFaults;
    ASSERT_EQ(lib.storeFault("all", nullptr, FALSE), S_OK);
    // A new id per case, so each case loads a message and file of its own.
    std::wstring id = L"fault-" + std::to_wstring(++n);
    CComPtr<IMessage> message =
        lib.Load("message\n" + std::string(c.messageFaults) + "end\n", id.c_str());
    if (c.start) {
      ASSERT_EQ(lib.putInFolder(message.Get(), c.start), S_OK);
    }
    if (c.fault) {
      // Set after the message is loaded and placed, so the fault strikes only the move.
      ASSERT_EQ(lib.storeFault(c.fault, c.folder, TRUE), S_OK) << what;
    }
    // Taken after setup, so only the move's own objects and buffers are compared.
    long objects = lib.liveObjects(), buffers = lib.liveBuffers();
    EXPECT_EQ(MoveToJunk(lib, message.Get(), "Junk E-mail"), c.result) << what;
    EXPECT_EQ(lib.FolderOf(message.Get()), c.end) << what;
    EXPECT_EQ(lib.liveObjects(), objects) << what;
    EXPECT_EQ(lib.liveBuffers(), buffers) << what;
    EXPECT_EQ(lib.initializeDepth(), 0) << what;
  }
  // An unknown fault name is refused, and so is open-folder without a folder name.
  EXPECT_EQ(lib.storeFault("no-such-fault", nullptr, TRUE), E_INVALIDARG);
  EXPECT_EQ(lib.storeFault("open-folder", nullptr, TRUE), E_INVALIDARG) << "it names a folder";
  // Faults off again, so no case's fault is left set for whatever runs next.
  ASSERT_EQ(lib.storeFault("all", nullptr, FALSE), S_OK);
}

TEST_F(MapiStoreTest, AHostSetsTheStoreTraitsAndSeesRtfSyncAndTheBodies) {
  MapiLibrary lib;
  ASSERT_TRUE(lib.Complete());
  CComPtr<IMessage> message = lib.Load(BodiesText(), L"traits");
  // Sets the message's support mask to the writable mask without 0x800.
  ASSERT_EQ(lib.options(message.Get(), 0, 0x00040D19 & ~0x800UL), S_OK);
  LPSPropValue mask = nullptr;
  ASSERT_EQ(lib.getOne(message.Get(), PR_STORE_SUPPORT_MASK, &mask), S_OK);
  EXPECT_EQ(mask->Value.l & 0x800, 0) << "without STORE_RTF_OK";
  lib.freeBuffer(mask);
  BOOL updated = FALSE;
  // RTFSync with RTF_SYNC_BODY_CHANGED reports an update and is recorded, shown as 0x2.
  EXPECT_EQ(lib.rtfSync(message.Get(), RTF_SYNC_BODY_CHANGED, &updated), S_OK);
  EXPECT_TRUE(updated);
  EXPECT_NE(lib.Text(lib.describe, message.Get()).find("    saves: none\n    RTFSync: 0x2\n"),
            std::string::npos)
      << lib.Text(lib.describe, message.Get());

  // From here on, the HTML body and the 8-bit plain body share one stream.
  ASSERT_EQ(lib.bodyStreams(message.Get(), TRUE), S_OK);
  CComPtr<IStream> html = BodyStream(message.Get(), kBodyHtmlA, MAPI_MODIFY);
  CComPtr<IStream> plain = BodyStream(message.Get(), PR_BODY_A, MAPI_MODIFY);
  EXPECT_EQ(html.Get(), plain.Get());
  Replace(plain.Get(), "<p>x</p>");
  ASSERT_EQ(plain->Commit(STGC_OVERWRITE), S_OK);
  // The description shows the HTML as native, its 8 new bytes unsaved, and the plain text made
  // from it.
  EXPECT_EQ(lib.Text(lib.describeBodies, message.Get()),
            "    native html\n"
            "    html (PT_BINARY) 38 bytes: <html><body><p>Hello</p></body></html>\n"
            "    unsaved html (PT_BINARY) 8 bytes: <p>x</p>\n"
            "    text (PT_UNICODE) 22 characters: H\\xc3\\xa4llo Tom,\\r\\nsee you.\\r\\n\n"
            "    unsaved text (PT_UNICODE) 3 characters: x\\r\\n\n");
}

}  // namespace
}  // namespace mapi
}  // namespace tarvixstandin
