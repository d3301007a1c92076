// Transport headers as the spam check reads them: any bytes. The header
// block must come out the same whether the text is in memory or trickles
// in a few bytes at a time, every pair must keep the block's rules and
// limits, and the document must be empty exactly when no content header
// was seen.
//
// Input layout: the header text, optionally followed by "\0BODY\0" and a
// plain body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "scan/spamdocument.h"

using namespace mapilib;
using tarvixlib::CMyStream;
using tarvixlib::CMyStreamBuf;

namespace {

class TrickleStream : public CMyStream {
public:
  TrickleStream(const char* data, size_t size) : data_(data), size_(size) {}
  size_t Read(void* buffer, size_t length) override {
    size_t n = 1 + (pos_ * 7 + 3) % 13;
    if (n > length) n = length;
    if (n > size_ - pos_) n = size_ - pos_;
    if (n == 0) return 0;
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return n;
  }
  size_t Write(const void*, size_t) override { return 0; }
  bool Truncate() override { return false; }
  bool Seek(int64_t offset, int64_t* newPosition, int origin) override {
    if (origin != 0 || offset < 0 || static_cast<uint64_t>(offset) > size_) return false;
    pos_ = static_cast<size_t>(offset);
    if (newPosition) *newPosition = offset;
    return true;
  }
  bool IsOpen() const override { return true; }

private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Collect : public CTransportHeaderSink {
public:
  bool OnHeader(const char* name, const char* value) override {
    pairs.emplace_back(name, value);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void CheckPair(const std::string& name, const std::string& value) {
  if (name.empty() || name.size() > kMaxHeaderLine) std::abort();
  for (char c : name)
    if (IsBlank(c) || c == ':' || c == '\r' || c == '\n' || c == '\0') std::abort();
  if (value.empty() || IsBlank(value.front()) || IsBlank(value.back())) std::abort();
  if (name.size() + 1 + value.size() > kMaxUnfoldedHeader) std::abort();
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') std::abort();
  char first = name[0];
  if ((first | 0x20) == 'c' && name.size() >= 7) {
    std::string start = name.substr(0, 7);
    for (char& c : start) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (start == "content") std::abort();  // content headers are never handed on
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  static const char kSeparator[] = "\0BODY\0";
  size_t headerSize = size;
  const char* body = nullptr;
  size_t bodySize = 0;
  for (size_t i = 0; i + sizeof kSeparator - 1 <= size; ++i) {
    if (std::memcmp(text + i, kSeparator, sizeof kSeparator - 1) == 0) {
      headerSize = i;
      body = text + i + sizeof kSeparator - 1;
      bodySize = size - i - (sizeof kSeparator - 1);
      break;
    }
  }

  CMyStreamBuf memory;
  if (memory.Write(text, headerSize) != headerSize) std::abort();
  memory.Seek(0, nullptr, 0);
  Collect fromMemory;
  TransportHeaderBlock a = ReadTransportHeaderBlock(memory, fromMemory);
  TrickleStream trickle(text, headerSize);
  Collect fromTrickle;
  TransportHeaderBlock b = ReadTransportHeaderBlock(trickle, fromTrickle);
  if (!a.complete || !b.complete || a.contentSeen != b.contentSeen) std::abort();
  if (fromMemory.pairs != fromTrickle.pairs || a.headers != fromMemory.pairs.size()) std::abort();
  for (const auto& [name, value] : fromMemory.pairs) CheckPair(name, value);

  memory.Seek(0, nullptr, 0);
  TrickleStream plain(body ? body : "", bodySize);
  CMyStreamBuf out;
  if (!WriteSpamDocument(memory, {body ? &plain : nullptr, "utf-8"}, {}, out)) std::abort();
  bool bodyHasText = body && bodySize > 0 && body[0] != '\0';
  bool expectEmpty = !a.contentSeen || (fromMemory.pairs.empty() && !bodyHasText);
  if ((out.Size() == 0) != expectEmpty) std::abort();
  return 0;
}
