// The spam document of a message with 40 transport header lines, 128 KiB
// of plain text and 128 KiB of HTML: built from the header text and the
// body streams (WriteSpamDocument: header block read, headers written as
// read, bodies read through their bounded views in small pieces) against
// the MIME writer writing the same document from ready parts (headers and
// bodies already in the document model), in the same run.
//
// The ratio is BM_SpamDocument time / BM_MimeWriterReadyParts time (goal:
// at most 1.3). The counter heap_beyond_doc is the most heap in use beside
// the inputs and the document while writing (sampled at each write of the
// document; glibc's mallinfo2).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mime/mimemail.h"
#include "scan/spamdocument.h"

using tarvixlib::CMyStream;
using tarvixlib::CMyStreamBuf;

namespace {

constexpr size_t kBody = 128 * 1024;

std::string HeaderText() {
  std::string text = "Microsoft Mail Internet Headers Version 2.0\r\n";
  for (int i = 0; i < 14; ++i) {
    text += "Received: from relay" + std::to_string(i) + ".example.net (relay" + std::to_string(i) +
            ".example.net [192.0.2." + std::to_string(i) + "])\r\n\tby mx.example.org with ESMTPS id " +
            std::to_string(1000 + i) + "; Tue, 1 Jan 2030 10:00:0" + std::to_string(i % 10) + " +0000\r\n";
  }
  text +=
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.biz; s=s1;\r\n"
      "\th=from:to:subject:date; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
      "\tb=dGVzdCBzaWduYXR1cmUgZm9yIGEgYmVuY2htYXJrIG9ubHk=\r\n"
      "From: \"Best Offers\" <offers@example.biz>\r\nTo: tom@example.org\r\n"
      "Subject: You have won a prize of great value, claim it today before it is gone\r\n"
      "Date: Tue, 1 Jan 2030 03:00:00 +0000\r\nMessage-ID: <spam-1@example.biz>\r\n"
      "MIME-Version: 1.0\r\nX-Mailer: Bulk 1.0\r\nX-Priority: 3\r\nReturn-Path: <b@example.biz>\r\n"
      "Content-Type: multipart/alternative; boundary=\"----=_Part_1\"\r\n\r\n";
  return text;
}

std::string Body(const char* word, unsigned seed) {
  std::string s;
  s.reserve(kBody);
  for (unsigned i = 0; s.size() < kBody; ++i) {
    s += word;
    s += std::to_string((i * 2654435761u + seed) % 100000);
    s += (i % 12 == 11) ? "\r\n" : " ";
  }
  s.resize(kBody);
  return s;
}

struct Inputs {
  std::string headers = HeaderText();
  std::string plain = Body("caf\xe9 ", 1);
  std::string html = Body("<p>offer</p>", 2);
  // What the header block gives, for the ready document.
  std::vector<std::pair<std::string, std::string>> pairs;
  Inputs() {
    class Collect : public mapilib::CTransportHeaderSink {
    public:
      explicit Collect(std::vector<std::pair<std::string, std::string>>& out) : out_(out) {}
      bool OnHeader(const char* name, const char* value) override {
        out_.emplace_back(name, value);
        return true;
      }

    private:
      std::vector<std::pair<std::string, std::string>>& out_;
    } collect(pairs);
    CMyStreamBuf text;
    text.Write(headers.data(), headers.size());
    text.Seek(0, nullptr, 0);
    mapilib::ReadTransportHeaderBlock(text, collect);
  }
};

const Inputs& TheInputs() {
  static const Inputs inputs;
  return inputs;
}

std::unique_ptr<CMyStreamBuf> StreamOf(const std::string& bytes) {
  auto stream = std::make_unique<CMyStreamBuf>();
  stream->Write(bytes.data(), bytes.size());
  stream->Seek(0, nullptr, 0);
  return stream;
}

// The document's stream, sampling the heap in use beyond its own content.
class WatchedDocument : public CMyStreamBuf {
public:
  explicit WatchedDocument(size_t baseline) : baseline_(baseline) {}
  size_t Write(const void* data, size_t length) override {
    size_t n = CMyStreamBuf::Write(data, length);
    size_t used = mallinfo2().uordblks;
    // The document's own memory: its chunks (the last one partly filled)
    // and their list.
    size_t chunks = (static_cast<size_t>(Size()) + ChunkSize() - 1) / ChunkSize();
    size_t own = chunks * ChunkSize() + chunks * sizeof(void*) * 2;
    if (used > baseline_ + own && used - baseline_ - own > peak) peak = used - baseline_ - own;
    return n;
  }
  size_t peak = 0;

private:
  size_t baseline_;
};

void BM_SpamDocument(benchmark::State& state) {
  const Inputs& in = TheInputs();
  auto headers = StreamOf(in.headers);
  auto plain = StreamOf(in.plain);
  auto html = StreamOf(in.html);
  size_t bytes = 0;
  for (auto _ : state) {
    headers->Seek(0, nullptr, 0);
    CMyStreamBuf out;
    if (!mapilib::WriteSpamDocument(*headers, {plain.get(), "utf-8"}, {html.get(), "windows-1252"},
                                    out))
      state.SkipWithError("write");
    bytes = static_cast<size_t>(out.Size());
    benchmark::DoNotOptimize(bytes);
  }
  headers->Seek(0, nullptr, 0);
  WatchedDocument watched(mallinfo2().uordblks);
  mapilib::WriteSpamDocument(*headers, {plain.get(), "utf-8"}, {html.get(), "windows-1252"}, watched);
  state.counters["heap_beyond_doc"] = static_cast<double>(watched.peak);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_MimeWriterReadyParts(benchmark::State& state) {
  const Inputs& in = TheInputs();
  tarvixlib::CMimeMail mail;
  for (const auto& [name, value] : in.pairs) mail.AddHeader(name.c_str(), value.c_str(), false);
  // The same bytes the spam document sends: each body cut to its limit.
  for (const auto& [body, type, front] :
       {std::tuple<const std::string*, const char*, bool>{&in.plain, "text/plain", true},
        std::tuple<const std::string*, const char*, bool>{&in.html, "text/html", false}}) {
    tarvixlib::CMimePartFile* part = mail.NewTextPart(nullptr);
    part->DataStream()->Write(body->data(), mapilib::kMaxSpamBody);
    part->SetHeader("Content-Type", nullptr, type);
    part->SetHeader("Content-Transfer-Encoding", nullptr, "BASE64");
    mail.AddPart(part, front);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    CMyStreamBuf out;
    if (!mail.WriteMime(out)) state.SkipWithError("write");
    bytes = static_cast<size_t>(out.Size());
    benchmark::DoNotOptimize(bytes);
  }
  WatchedDocument watched(mallinfo2().uordblks);
  mail.WriteMime(watched);
  state.counters["heap_beyond_doc"] = static_cast<double>(watched.peak);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

}  // namespace

BENCHMARK(BM_SpamDocument)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MimeWriterReadyParts)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
