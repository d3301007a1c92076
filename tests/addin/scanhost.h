// The e-mail scan through the real add-in in the stand-in Outlook against
// the stand-in security service: message texts for the host, the host's
// reports read back, and a fixture that runs the service and the host.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../comm/service_process.h"
#include "kit/childprocess.h"
#include "kit/names.h"
#include "registeredaddin.h"

namespace scanhost {

inline constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline constexpr char kStampedBuild4242[] = "2147493649";  // 0x80002711: builds below 10002 stamp 10001

inline std::string Hex(const std::string& bytes) {
  if (bytes.empty()) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Message text pieces, as the converter writes them.
inline std::string Attachment(const std::string& name, const std::string& data, bool narrowName = false) {
  std::string text = "attach\nprop 0x37050003 1\n";
  if (!name.empty()) text += (narrowName ? "prop 0x3707001E " : "prop 0x3707001F ") + Hex(name) + "\n";
  return text + "prop 0x37010102 " + Hex(data) + "\nend\n";
}
inline std::string Attached(const std::string& subject, const std::string& inside) {
  return "attach\nprop 0x37050003 5\nmessage\nprop 0x0037001F " + Hex(subject) + "\n" + inside +
         "end\nend\n";
}
inline std::string Mail(const std::string& inside, bool outgoing = false, const std::string& stamp = "") {
  std::string text = "message\nprop 0x001A001F " + Hex("IPM.Note") + "\nprop 0x0037001F " +
                     Hex("Test mail") + "\nprop 0x0C1A001F " + Hex("Anna Berger") +
                     "\nprop 0x0E070003 " + (outgoing ? "8" : "1") + "\n";
  if (!stamp.empty()) text += "named DisclaimerSet 0x0003 " + stamp + "\n";
  return text + inside + "end\n";
}

// CRC-32 as zip has it.
inline uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The host's closing report of one mail: from "  mail <id>:" to the next.
inline std::string MailReport(const std::string& out, const std::string& id) {
  size_t at = out.find("what became of the mails:");
  at = out.find("  mail " + id + ":", at == std::string::npos ? 0 : at);
  if (at == std::string::npos) return "<no report of " + id + ">";
  size_t end = out.find("\n  mail ", at + 1);
  size_t alive = out.find("MAPI objects still alive", at);
  if (end == std::string::npos || (alive != std::string::npos && alive < end)) end = alive;
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// How long the progress windows were shown, in order.
inline std::vector<long> ShownMs(const std::string& out) {
  std::vector<long> shown;
  for (size_t at = out.find("\" shown "); at != std::string::npos;
       at = out.find("\" shown ", at + 1))
    shown.push_back(std::strtol(out.c_str() + at + 8, nullptr, 10));
  return shown;
}

}  // namespace scanhost

class ScanTest : public CRegisteredAddinTest {
protected:
  void TearDown() override {
    service_.reset();
    CRegisteredAddinTest::TearDown();
    for (const std::string& f : files_) DeleteFileA(f.c_str());
  }

  // The service on the add-in's pipe, with scenario lines and its log;
  // `program`: a copy of the service elsewhere, registered as installed.
  void StartService(const std::string& scenario = "",
                    const std::string& program = SERVICE_STANDIN_PATH) {
    service_.reset();
    log_ = testkit::TempPath("scan-service-log");
    files_.push_back(log_);
    DeleteFileA(log_.c_str());
    service_ = std::make_unique<commtest::CServiceProcess>();
    // Installed as the product installs it: the add-in trusts it.
    ASSERT_TRUE(service_->Start("TarvixPipe", scenario, log_, "--register", program));
  }
  // What the service printed so far (lines ended by line feeds).
  std::string Service() {
    std::string out = service_ ? service_->Output() : std::string();
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    return out;
  }
  // A message text file for `mail <id> file=...`.
  std::string File(const std::string& id, const std::string& text) {
    std::string path = testkit::TempPath("scan-mail-" + id);
    files_.push_back(path);
    EXPECT_TRUE(testkit::WriteFileText(path, text));
    return path;
  }
  // Runs the host: the mails (id and message text), then the events.
  std::string Host(const std::vector<std::pair<std::string, std::string>>& mails,
                   const std::string& events, const std::string& mailOptions = "") {
    std::string script = scriptHead_ + (explorer_ ? "explorer\n" : "");
    for (const auto& [id, text] : mails)
      script += "mail " + id + " file=" + File(id, text) + " " + mailOptions + "\n";
    script += "connect\n" + events + "disconnect\n";
    std::string path = File("script", script);
    char savedTemp[MAX_PATH] = "";
    if (!hostTemp_.empty()) {  // the host's temporary folder, for this run only
      GetEnvironmentVariableA("TMP", savedTemp, MAX_PATH);
      SetEnvironmentVariableA("TMP", hostTemp_.c_str());
      SetEnvironmentVariableA("TEMP", hostTemp_.c_str());
    }
    DWORD code = 1;
    std::string out = testkit::RunToEnd("\"" OUTLOOK_STANDIN_PATH "\" \"" + path + "\"", &code);
    if (!hostTemp_.empty()) {
      SetEnvironmentVariableA("TMP", savedTemp);
      SetEnvironmentVariableA("TEMP", savedTemp);
    }
    EXPECT_EQ(code, 0u) << out;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    return out;
  }
  std::string ServiceLog() { return testkit::ReadFileText(log_); }

  std::unique_ptr<commtest::CServiceProcess> service_;
  std::string hostTemp_;  // not empty: the host's TMP and TEMP
  bool explorer_ = true;  // Outlook shows an explorer window
  std::string scriptHead_;  // host lines before the mails
  std::string log_;
  std::vector<std::string> files_;
};
