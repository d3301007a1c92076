// E-mail scan benchmarks (run under wine), in-process against the stand-in
// mail client's MAPI library and the stand-in security service:
//
//  1. a message skipped because it is stamped, against one HrGetOneProp of
//     a 32-bit property of the same message (goal: under 50 us);
//  2. the add-in's own cost per scanned message: ScanMessage of a received
//     message with three attachments, a plain and an HTML body, with the
//     spam check and the scan notice on (a fresh copy of the message each
//     round), against the same attachments, the same spam document and the
//     scan's log line sent through the bare command client (goal: under
//     2 ms more); and the same as the calling thread's CPU time, the
//     service's work and the waits on the pipe left out: the figure to
//     compare the x86 add-in with the x64 one by (goal: x86 at most 1.1x);
//  3. memory: the commit peak while scanning a 64 MiB attachment, beyond
//     what reading the attachment through the store costs anyway (goal: the
//     payload's in-memory part plus at most 1 MiB).
//  4. the worst case a user feels: Outlook's thread time (ScanMessage on
//     the calling thread) for a received message with three attachments
//     against a second service, on a pipe of its own, that takes SCAN_EMAIL
//     and never answers it, with the client's I/O limit at 2 s (goal: at
//     most 1.05x that limit: one wait per message, not per attachment);
//     then a second such message within the minute the client leaves the
//     service alone (goal: under 10 ms). Three rounds, whatever `rounds`
//     says, each started by an answered settings query, which ends the
//     hold-off; judged on the worst.
//  5. a meeting request (no mail item) with the attachments and bodies of
//     the mail of 2, against that mail (goal: at most 1.0x).
//
// Usage: scan_bench MAPI_STANDIN_DLL SERVICE_EXE [rounds [cost]]
// (rounds: default 200; "cost": only 1 and 2, the figures that compare the
// add-in's widths)
#include <windows.h>
#include <mapitags.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "commands/scancommands.h"
#include "comm/client.h"
#include "foundation/comptr.h"
#include "foundation/threads.h"
#include "foundation/winhandles.h"
#include "mapi/mapiids.h"
#include "mapi/mapiloader.h"
#include "mapi/mapiprops.h"
#include "mapilib/appdetails.h"
#include "mapistandin.h"
#include "scan/attachmentscan.h"
#include "scan/keyring.h"
#include "scan/spamcheck.h"
#include "scan/scanworkflow.h"
#include "benchclock.h"
#include "benchservice.h"

namespace {

using tarvixlib::CComPtr;

using benchclock::Now;
using benchclock::Median;
using benchservice::StartService;
using benchservice::WaitForPipe;
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// A received message; `travelled` gives it the transport headers, a plain
// and an HTML body a mail from outside has.
std::string MailText(const std::vector<std::string>& attachments, const char* stamp,
                     bool travelled = false) {
  std::string text = "message\nprop 0x0037001F " + Hex("bench") + "\nprop 0x0E070003 1\n";
  if (stamp) text += std::string("named DisclaimerSet 0x0003 ") + stamp + "\n";
  if (travelled) {
    std::string headers =
        "Received: from mx.example.com by mail.example.org with ESMTP\r\n"
        "From: Anna Berger <anna@example.com>\r\nTo: tom@example.org\r\nSubject: bench\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    std::string plain, html = "<html><body>";
    for (int line = 0; line < 60; ++line) {
      plain += "Line " + std::to_string(line) + " of the figures for Monday.\r\n";
      html += "<p>Line " + std::to_string(line) + " of the figures for Monday.</p>\r\n";
    }
    html += "</body></html>";
    text += "prop 0x0C1F001F " + Hex("anna@example.com") + "\nprop 0x007D001F " + Hex(headers) +
            "\nprop 0x1000001F " + Hex(plain) + "\nprop 0x10130102 " + Hex(html) + "\n";
  }
  for (size_t i = 0; i < attachments.size(); ++i)
    text += "attach\nprop 0x37050003 1\nprop 0x3707001F " + Hex("a" + std::to_string(i) + ".bin") +
            "\nprop 0x37010102 " + Hex(attachments[i]) + "\nend\n";
  return text + "end\n";
}

// Registers the stand-in library as the default mail client's, as the
// stand-in Outlook does, so the MAPI loader finds it.
bool RegisterClient(const char* dll) {
  tarvixlib::CUniqueRegKey mail, client;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Clients\\Mail", 0, nullptr, 0, KEY_WRITE,
                      nullptr, mail.Out(), nullptr) != ERROR_SUCCESS ||
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Clients\\Mail\\Outlook Stand-in", 0, nullptr, 0,
                      KEY_WRITE, nullptr, client.Out(), nullptr) != ERROR_SUCCESS)
    return false;
  auto set = [](HKEY k, const char* name, const char* value) {
    return RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                          static_cast<DWORD>(std::strlen(value) + 1)) == ERROR_SUCCESS;
  };
  return set(mail.Get(), nullptr, "Outlook Stand-in") &&
         set(client.Get(), "MSIComponentID", "{5A1D7E55-0B57-4A6B-9C1E-7A2F00D1CE55}") &&
         set(client.Get(), "DLLPathEx", dll);
}

SIZE_T Commit() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                       sizeof counters);
  return counters.PagefileUsage;  // the private bytes (wine leaves PrivateUsage at 0)
}

// How far the private bytes rise above their level at the start while
// `work` runs, sampled every millisecond by a second thread.
template <typename Work>
double RiseMiB(Work work) {
  SIZE_T base = Commit();
  std::atomic<SIZE_T> peak{base};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      SIZE_T now = Commit();
      if (now > peak) peak = now;
      Sleep(1);
    }
  });
  work();
  done = true;
  sampler.join();
  SIZE_T now = Commit();
  if (now > peak) peak = now;
  return static_cast<double>(peak - base) / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: scan_bench MAPI_STANDIN_DLL SERVICE_EXE [rounds]\n");
    return 2;
  }
  int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
  const bool costOnly = argc > 4 && std::string(argv[4]) == "cost";
  if (!RegisterClient(argv[1])) return 1;
  HMODULE mapi = LoadLibraryA(argv[1]);
  auto load = reinterpret_cast<StandinLoadMessageFn>(
      reinterpret_cast<void*>(GetProcAddress(mapi, "StandinLoadMessage")));
  if (!load) return 1;
  auto message = [&](const std::string& text, const wchar_t* entry = L"bench-entry") {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    std::string path = std::string(dir) + "scan-bench-mail.txt";
    std::ofstream(path, std::ios::binary) << text;
    std::wstring wide(path.begin(), path.end());
    CComPtr<IMessage> m;
    char error[128];
    load(wide.c_str(), entry, m.Out(), error, sizeof error);
    DeleteFileA(path.c_str());
    return m;
  };

  // The service, for the scans that reach it.
  tarvixlib::CUniqueHandle serviceProcess(StartService(argv[2], "--ignore-stdin --lifetime 600"));
  if (!serviceProcess) return 1;
  Sleep(3000);  // let it create its pipe

  tarvixlib::commands::comm::CSimpleTarvixComm client;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  mapilib::CAppDetails details(&client, &instance, &client.PipeLog(), nullptr);
  mapilib::KeyRing virus(10000), spam(10000);
  tarvixlib::CMyThreadSave lock;
  mapilib::ScanServices services{client, details, client.PipeLog(), virus, spam, lock, instance};
  int result = 0;

  // 1. The stamped message skipped at once.
  {
    CComPtr<IMessage> stamped = message(MailText({"x"}, "2147493649"));
    std::vector<double> skip, one;
    for (int i = 0; i < rounds * 10; ++i) {
      double t0 = Now();
      bool threat = mapilib::ScanMessage(services, "Junk", stamped.Get(), nullptr, true, "IPM.Note",
                                         false);
      double t1 = Now();
      LPSPropValue value = nullptr;
      mapilib::mapi::HrGetOneProp(stamped.Get(), PR_MESSAGE_FLAGS, &value);
      mapilib::mapi::MAPIFreeBuffer(value);
      double t2 = Now();
      if (threat) result = 1;
      skip.push_back((t1 - t0) * 1e6);
      one.push_back((t2 - t1) * 1e6);
    }
    double s = Median(skip), o = Median(one);
    std::printf("HrGetOneProp (32-bit)        median %9.2f us\n", o);
    std::printf("stamped message skipped      median %9.2f us   %.1fx one property read "
                "(goal: under 50 us)\n",
                s, s / o);
  }

  // 2. A scanned message against its attachments sent by the bare client.
  {
    std::vector<std::string> attachments = {std::string(4096, 'a'), std::string(16384, 'b'),
                                            std::string(1000, 'c')};
    const std::string text = MailText(attachments, nullptr, true);
    if (!details.Load()) {
      std::fprintf(stderr, "the service did not answer\n");
      result = 1;
    }
    mapilib::MapiSettings settings;
    bool closeWindow = false;
    details.GetSettings(&settings, &closeWindow);
    if (!settings.SPAMCHECK || settings.DISCLR != 1) {
      std::fprintf(stderr, "the service's settings leave the spam check or the notice off\n");
      result = 1;
    }
    // The document the service judges, as the scan builds it.
    tarvixlib::CMyStreamBuf document;
    {
      CComPtr<IMessage> mail = message(text);
      if (!mapilib::BuildSpamDocument(mail.Get(), document) || document.GetSize() == 0) {
        std::fprintf(stderr, "the message gave no spam document\n");
        result = 1;
      }
    }
    auto scanOnce = [&]() {
      // A fresh copy: a notice already in the body would make the next one
      // work on a longer body.
      CComPtr<IMessage> mail = message(text);
      double t0 = Now();
      mapilib::ScanMessage(services, "Junk", mail.Get(), nullptr, true, "IPM.Note", true);
      double t1 = Now();
      if (!mapilib::ReadNamedLong(mail.Get(), mapilib::kSpamStamp)) {
        std::fprintf(stderr, "the scan did not run the spam check\n");
        result = 1;
      }
      return (t1 - t0) * 1e6;
    };
    auto bareSends = [&]() {
      for (size_t a = 0; a < attachments.size(); ++a) {
        tarvixlib::commands::tarvixservice::CScanEmailCommand command;
        command.file.Set(("a" + std::to_string(a) + ".bin").c_str());
        command.from.Set("");
        command.subject.Set("bench");
        command.content.SetBytes(attachments[a].data(), attachments[a].size());
        client.SendLocal(command, false, nullptr);
      }
      int level = 0;
      mapilib::QuerySpamLevel(client, document, "bench", "<> anna@example.com", "", 0, &level);
      // The timing line every scan logs travels to the service as one more
      // exchange: the same line here, so both sides talk to it equally.
      client.PipeLog().LogInfo(
          "Email scan time (total=%ums scan=%ums spam=%ums preScan=%ums postScan=%ums) "
          "AttachmentCount=%u", 1u, 1u, 0u, 0u, 0u, 3u);
    };
    auto bareOnce = [&]() {
      double t0 = Now();
      bareSends();
      return (Now() - t0) * 1e6;
    };
    std::vector<double> scan, bare;
    for (int i = 0; i < rounds && result == 0; ++i) {
      // Each goes first every other round: neither always meets a service
      // still busy with the other's last exchange.
      if (i % 2) {
        scan.push_back(scanOnce());
        bare.push_back(bareOnce());
      } else {
        bare.push_back(bareOnce());
        scan.push_back(scanOnce());
      }
    }
    double s = Median(scan), b = Median(bare);
    std::printf("3 attachments + spam + log, bare  median %9.1f us\n", b);
    std::printf("received mail, ScanMessage        median %9.1f us   %.2fx the bare sends, "
                "%.1f us the add-in's own (goal: under 2000 us)\n",
                s, s / b, s - b);

    // The same as the calling thread's CPU time, which leaves out the
    // service's work (another process) and every wait on the pipe: the
    // figure that compares the add-in's widths. The messages of a batch
    // are made before it, so that the batch is timed in one piece and the
    // clock's tick is spread over many messages; scan batches and batches
    // of bare sends take turns. Own cost of a batch pair: scan minus bare,
    // per message.
    const benchclock::CThreadClock cpu;
    const int batches = 12;
    const int perBatch = rounds / 4 > 10 ? rounds / 4 : 10;
    std::vector<double> scanCpu, bareCpu, ownCpu;
    // The clock's total against the thread times' (which count in ticks)
    // over all batches: they agree when the clock reads this thread.
    const double clockStart = cpu.Seconds(), ticksStart = benchclock::ThreadTimes();
    for (int batch = 0; batch < batches && result == 0; ++batch) {
      std::vector<CComPtr<IMessage>> mails;
      for (int i = 0; i < perBatch; ++i) mails.push_back(message(text));
      auto scanBatch = [&]() {
        double c0 = cpu.Seconds();
        for (auto& mail : mails)
          mapilib::ScanMessage(services, "Junk", mail.Get(), nullptr, true, "IPM.Note", true);
        double perMessage = (cpu.Seconds() - c0) / perBatch * 1e6;
        for (auto& mail : mails)
          if (!mapilib::ReadNamedLong(mail.Get(), mapilib::kSpamStamp)) {
            std::fprintf(stderr, "a scan of the batch did not run the spam check\n");
            result = 1;
          }
        return perMessage;
      };
      auto bareBatch = [&]() {
        double c0 = cpu.Seconds();
        for (int i = 0; i < perBatch; ++i) bareSends();
        return (cpu.Seconds() - c0) / perBatch * 1e6;
      };
      double sc = 0, bc = 0;
      if (batch % 2) {
        sc = scanBatch();
        bc = bareBatch();
      } else {
        bc = bareBatch();
        sc = scanBatch();
      }
      scanCpu.push_back(sc);
      bareCpu.push_back(bc);
      ownCpu.push_back(sc - bc);
    }
    const double clockTotal = cpu.Seconds() - clockStart;
    const double ticksTotal = benchclock::ThreadTimes() - ticksStart;
    if (!ownCpu.empty()) {
      double own = Median(ownCpu);
      std::printf("received mail, thread CPU         scan %9.1f us   bare %9.1f us   own "
                  "%9.1f us per message (median of %zu batches of %d, own from %.1f to %.1f; "
                  "%s, %.0f ms in all, thread times %.0f ms)\n",
                  Median(scanCpu), Median(bareCpu), own, ownCpu.size(), perBatch,
                  *std::min_element(ownCpu.begin(), ownCpu.end()),
                  *std::max_element(ownCpu.begin(), ownCpu.end()), cpu.Source(),
                  clockTotal * 1e3, ticksTotal * 1e3);
    }

    // 5. An item that is no mail item (a meeting request) with the same
    // attachments and bodies, against the mail: it goes the same way
    // without the spam check and the notice, so it costs no more.
    auto scanAs = [&](const char* messageClass) {
      CComPtr<IMessage> mail = message(text);
      double t0 = Now();
      mapilib::ScanMessage(services, "Junk", mail.Get(), nullptr, true, messageClass, true);
      return (Now() - t0) * 1e6;
    };
    std::vector<double> meeting, note;
    for (int i = 0; i < rounds && result == 0 && !costOnly; ++i) {
      if (i % 2) {
        meeting.push_back(scanAs("IPM.Schedule.Meeting.Request"));
        note.push_back(scanAs("IPM.Note"));
      } else {
        note.push_back(scanAs("IPM.Note"));
        meeting.push_back(scanAs("IPM.Schedule.Meeting.Request"));
      }
    }
    double m = costOnly ? 0 : Median(meeting), n = costOnly ? 1 : Median(note);
    if (!costOnly)
      std::printf("meeting request, ScanMessage      median %9.1f us   %.2fx the same mail "
                  "(goal: at most 1.0x)\n",
                  m, m / n);
  }

  // 3. Memory of a 64 MiB attachment.
  if (!costOnly) {
    std::string big(64u << 20, 'q');
    CComPtr<IMessage> mail = message(MailText({big}, nullptr));
    big = std::string();
    // What the store costs anyway: the attachment opened and read through.
    // One sample moves by a few MiB from run to run: the median of five,
    // the two ways taking turns.
    std::vector<double> stores, scans;
    for (int round = 0; round < 5; ++round) {
      stores.push_back(RiseMiB([&] {
        CComPtr<IAttach> attach;
        mail->OpenAttach(0, nullptr, MAPI_BEST_ACCESS, attach.Out());
        CComPtr<IUnknown> unknown;
        if (attach) attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, unknown.Out());
        if (unknown) {
          auto* stream = reinterpret_cast<IStream*>(unknown.Get());
          std::vector<char> piece(32768);
          ULONG read = 0;
          while (SUCCEEDED(stream->Read(piece.data(), 32768, &read)) && read == 32768) {
          }
        }
      }));
      scans.push_back(RiseMiB([&] {
        mapilib::ScanMessage(services, "Junk", mail.Get(), nullptr, true, "IPM.Note", true);
      }));
    }
    double store = Median(stores), scan = Median(scans);
    std::printf("64 MiB attachment            private bytes rise (median of 5) %.1f MiB reading it through the "
                "store, %.1f MiB scanning it: %.1f MiB the add-in's (goal: %.1f MiB in memory + "
                "at most 1 MiB)\n",
                store, scan, scan - store,
                static_cast<double>(mapilib::AttachmentScan::kPayloadInMemory) / 1048576.0);
  }

  // 4. A service that never answers SCAN_EMAIL (its queries it answers).
  if (!costOnly) {
    constexpr uint32_t kLimitMs = 2000;
    constexpr int kHungRounds = 3;
    namespace comm = tarvixlib::commands::comm;
    std::string pipe = "TarvixBenchHung" + std::to_string(GetCurrentProcessId());
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    std::string scenario = std::string(dir) + pipe + ".scenario";
    std::ofstream(scenario, std::ios::binary) << "fault SCAN_EMAIL noreply\n";
    tarvixlib::CUniqueHandle hung(
        StartService(argv[2], "--ignore-stdin --lifetime 600 --pipe " + pipe + " --scenario \"" +
                                  scenario + "\""));
    bool up = hung && WaitForPipe(hung.Get(), pipe);
    DeleteFileA(scenario.c_str());  // read at the start
    std::vector<double> first, second;
    const char* problem = nullptr;
    {
      comm::CSimpleTarvixComm hungClient(tarvixlib::comm::kLocalHost, comm::kMailAddinType,
                                         comm::kServiceTypeBits, 0, kLimitMs);
      hungClient.Dispatcher().SetPipeName(pipe.c_str());
      comm::CServiceHoldOff& holdOff = hungClient.Dispatcher().HoldOff();
      mapilib::CAppDetails hungDetails(&hungClient, &instance, &hungClient.PipeLog(), nullptr);
      mapilib::ScanServices hungServices{hungClient, hungDetails, hungClient.PipeLog(), virus, spam,
                                  lock, instance, &holdOff};
      std::vector<std::string> attachments = {std::string(4096, 'a'), std::string(16384, 'b'),
                                              std::string(1000, 'c')};
      CComPtr<IMessage> mail1 = message(MailText(attachments, nullptr), L"bench-hung-1");
      CComPtr<IMessage> mail2 = message(MailText(attachments, nullptr), L"bench-hung-2");
      if (!up)
        problem = "the service with the unanswered scans did not start";
      else if (!hungDetails.Load())
        problem = "the service with the unanswered scans did not answer its queries";
      for (int r = 0; !problem && r < kHungRounds; ++r) {
        // Each round meets a service not yet known to hang: the hold-off
        // of the round before is ended as a scan answered in time would.
        holdOff.NoteAnswered();
        if (!hungDetails.ReloadSettings()) {
          problem = "the settings query was not answered";
          break;
        }
        double t0 = Now();
        mapilib::ScanMessage(hungServices, "Junk", mail1.Get(), nullptr, true, "IPM.Note", false);
        double t1 = Now();
        bool noted = holdOff.Active(GetTickCount());
        double t2 = Now();
        mapilib::ScanMessage(hungServices, "Junk", mail2.Get(), nullptr, true, "IPM.Note", false);
        double t3 = Now();
        first.push_back((t1 - t0) * 1e3);
        second.push_back((t3 - t2) * 1e3);
        // Unstamped, or the next round would skip the mail without asking.
        if (mapilib::ReadNamedLong(mail1.Get(), mapilib::kProcessedStamp) ||
            mapilib::ReadNamedLong(mail2.Get(), mapilib::kProcessedStamp))
          problem = "a mail with unjudged attachments was stamped as scanned";
        else if (!noted)
          problem = "the unanswered scan left no hold-off";
      }
    }
    if (hung) TerminateProcess(hung.Get(), 0);
    if (problem) {
      std::fprintf(stderr, "%s\n", problem);
      std::printf("hung service                 FAIL: %s\n", problem);
      result = 1;
    } else {
      double f = Median(first), fw = *std::max_element(first.begin(), first.end());
      double s = Median(second), sw = *std::max_element(second.begin(), second.end());
      double ratio = fw / kLimitMs;
      std::printf("hung service, first mail     median %9.1f ms   worst %9.1f ms   %.3fx the "
                  "%u ms I/O limit (goal: at most 1.05x)\n",
                  f, fw, ratio, kLimitMs);
      std::printf("hung service, second mail    median %9.2f ms   worst %9.2f ms   (goal: under "
                  "10 ms)\n",
                  s, sw);
      // Well below the limit the first mail never waited on the service:
      // the figure would measure nothing.
      bool waited = *std::min_element(first.begin(), first.end()) >= 0.9 * kLimitMs;
      bool firstPass = waited && ratio <= 1.05;
      bool secondPass = sw < 10.0;
      std::printf("hung service                 first mail %s%s, second mail %s (worst of %zu "
                  "rounds)\n",
                  firstPass ? "pass" : "FAIL", waited ? "" : " (it never waited on the service)",
                  secondPass ? "pass" : "FAIL", first.size());
    }
  }
  TerminateProcess(serviceProcess.Get(), 0);
  return result;
}
