// A command client that answers each command by name with a canned reply
// and records the names it was asked for and the last request of each. Safe to use from several threads
// (the watcher and the listener send through it too).
#pragma once

#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "comm/client.h"
#include "foundation/mystream.h"

namespace mapilib {

class CTableClient : public tarvixlib::commands::comm::CTarvixPipeComm {
public:
  using CTarvixPipeCommand = tarvixlib::commands::CTarvixPipeCommand;
  using SendResult = tarvixlib::commands::comm::SendResult;
  using CConnectionFailureHandler = tarvixlib::comm::CConnectionFailureHandler;
  using HOST = tarvixlib::comm::HOST;

  // The reply to `name`: a status line, parameter lines and ".". A command
  // without one gets no reply at all.
  void Reply(const std::string& name, const std::string& reply) {
    std::lock_guard<std::mutex> hold(lock_);
    replies_[name] = reply;
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> hold(lock_);
    return sent_;
  }
  size_t SentCount(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t n = 0;
    for (const std::string& s : sent_) n += s == name;
    return n;
  }
  // The wire text of the last request of that name ("" before any).
  std::string LastRequest(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = requests_.find(name);
    return it == requests_.end() ? std::string() : it->second;
  }
  // From now on `name` is not sent at all: the service cannot be reached.
  void Unreachable(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    unreachable_[name] = true;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    sent_.clear();
  }
  // From now on `name` is answered only once `release` is signalled (at
  // most 60 s later): a service that is slow to answer.
  void Hold(const std::string& name, HANDLE release) {
    std::lock_guard<std::mutex> hold(lock_);
    held_[name] = release;
  }

  // From now on `name` is answered after `ms`: a service that always
  // takes its time.
  void Delay(const std::string& name, DWORD ms) {
    std::lock_guard<std::mutex> hold(lock_);
    delays_[name] = ms;
  }

  SendResult SendLocal(CTarvixPipeCommand& command, bool, CConnectionFailureHandler*) override {
    std::string reply;
    HANDLE release = nullptr;
    DWORD delay = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      sent_.push_back(command.GetName());
      if (unreachable_.count(command.GetName())) return SendResult::kFailed;
      auto it = replies_.find(command.GetName());
      if (it != replies_.end()) reply = it->second;
      auto held = held_.find(command.GetName());
      if (held != held_.end()) release = held->second;
      auto delayed = delays_.find(command.GetName());
      if (delayed != delays_.end()) delay = delayed->second;
    }
    if (release) WaitForSingleObject(release, 60000);
    if (delay) Sleep(delay);
    tarvixlib::CMyStreamBuf in, out;
    in.Write(reply.data(), reply.size());
    in.Seek(0, nullptr, 0);
    command.Send(in, out, nullptr);
    std::string request(static_cast<size_t>(out.Size()), '\0');
    out.Seek(0, nullptr, 0);
    if (!request.empty()) out.Read(&request[0], request.size());
    std::lock_guard<std::mutex> hold(lock_);
    requests_[command.GetName()] = request;
    return SendResult::kOk;
  }
  bool SendWatched(CTarvixPipeCommand&, const char*, const HOST*, size_t, bool,
                   CConnectionFailureHandler*) override { return false; }
  bool SendWatched(CTarvixPipeCommand&, const char*, const tarvixlib::CMyPtrList&, bool,
                   CConnectionFailureHandler*) override { return false; }
  bool SendToHosts(CTarvixPipeCommand&, const HOST*, size_t, bool,
                   CConnectionFailureHandler*) override { return false; }
  bool SendToHosts(CTarvixPipeCommand&, const tarvixlib::CMyPtrList&, bool,
                   CConnectionFailureHandler*) override { return false; }
  SendResult SendNow(CTarvixPipeCommand&, const HOST&, bool, CConnectionFailureHandler*) override {
    return SendResult::kFailed;
  }
  SendResult SendTo(CTarvixPipeCommand&, const HOST&, bool, bool,
                    CConnectionFailureHandler*) override { return SendResult::kFailed; }
  SendResult SendNow(CTarvixPipeCommand&, const char*, bool, CConnectionFailureHandler*) override {
    return SendResult::kFailed;
  }
  SendResult SendTo(CTarvixPipeCommand&, const char*, bool, bool,
                    CConnectionFailureHandler*) override { return SendResult::kFailed; }
  SendResult SendTo(CTarvixPipeCommand&, bool, bool, CConnectionFailureHandler*) override {
    return SendResult::kFailed;
  }

private:
  std::map<std::string, HANDLE> held_;
  std::map<std::string, DWORD> delays_;
  std::mutex lock_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, std::string> requests_;
  std::map<std::string, bool> unreachable_;
  std::vector<std::string> sent_;
};

}  // namespace mapilib
