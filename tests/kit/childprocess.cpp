/*
 * Starts a child process whose standard input is one pipe and whose standard output and error
 * share another, and a reader thread appends everything the child writes to text_ under lock_.
 * Stop closes the input pipe, waits, terminates the child if it has not ended, and collects the
 * exit code. Only then does it join the reader and close the output pipe. Kill and the destructor
 * end through Stop. WaitFor, WaitForCount and Count poll copies of the collected text.
 */
#include "kit/childprocess.h"

namespace testkit {

using tarvixlib::CUniqueHandle;

CChildProcess::~CChildProcess() { Stop(); }

bool CChildProcess::Start(const std::string& commandLine) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  CUniqueHandle inRead, outWrite;
  if (!CreatePipe(inRead.Out(), input_.Out(), &inherit, 0)) return false;
  if (!CreatePipe(output_.Out(), outWrite.Out(), &inherit, 0)) return false;
  // Our ends must not be inherited: a child holding a copy of the input's write end would never
  // see end of input when Stop closes input_.
  SetHandleInformation(input_.Get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output_.Get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inRead.Get();
  startup.hStdOutput = outWrite.Get();
  startup.hStdError = outWrite.Get();
  PROCESS_INFORMATION info = {};
  // CreateProcessA takes a writable command-line buffer, so a copy is passed.
  std::string line = commandLine;
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &info))
    return false;
  CUniqueHandle thread(info.hThread);
  process_.Reset(info.hProcess);
  started_ = true;
  exitCode_ = STILL_ACTIVE;
  HANDLE output = output_.Get();
  // ReadFile ends once every write end is closed; outWrite closes when Start returns, so only the
  // child keeps the pipe open.
  reader_ = std::thread([this, output] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(output, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> hold(lock_);
      text_.append(buffer, got);
    }
  });
  return true;
}

bool CChildProcess::Stop(DWORD waitMs) {
  if (!process_) return true;
  input_.Reset();
  bool clean = WaitForSingleObject(process_.Get(), waitMs) == WAIT_OBJECT_0;
  if (!clean) TerminateProcess(process_.Get(), kKilled);
  // After a terminate, this wait lets the exit code settle before it is read.
  WaitForSingleObject(process_.Get(), 5000);
  GetExitCodeProcess(process_.Get(), &exitCode_);
  process_.Reset();
  // The reader is joined only after the process is gone, because until then its ReadFile can
  // block.
  if (reader_.joinable()) reader_.join();
  output_.Reset();
  return clean;
}

bool CChildProcess::Kill() {
  if (!process_) return false;
  bool killed = TerminateProcess(process_.Get(), kKilled) != FALSE &&
                WaitForSingleObject(process_.Get(), 20000) == WAIT_OBJECT_0;
  Stop(0);  // collects the exit code and the last output
  return killed;
}

bool CChildProcess::WriteInput(const std::string& text) {
  size_t done = 0;
  while (input_ && done < text.size()) {
    DWORD wrote = 0;
    // A write of zero bytes counts as failure, so the loop cannot spin for ever.
    if (!WriteFile(input_.Get(), text.data() + done, static_cast<DWORD>(text.size() - done), &wrote,
                   nullptr) ||
        wrote == 0)
      return false;
    done += wrote;
  }
  return done == text.size();
}

std::string CChildProcess::Output() {
  std::lock_guard<std::mutex> hold(lock_);
  return text_;
}

bool CChildProcess::WaitFor(const std::string& text, DWORD ms) {
  DWORD start = GetTickCount();
  while (Output().find(text) == std::string::npos) {
    if (GetTickCount() - start > ms) return false;
    if (process_ && WaitForSingleObject(process_.Get(), 10) == WAIT_OBJECT_0 &&
        Output().find(text) == std::string::npos) {
      // The reader may not yet have appended the child's final output, so this pause comes before
      // one last check.
      Sleep(50);  // the last output may still be on its way
      return Output().find(text) != std::string::npos;
    }
    if (!process_) Sleep(10);
  }
  return true;
}

bool CChildProcess::WaitForCount(const std::string& text, size_t n, DWORD ms) {
  DWORD start = GetTickCount();
  while (Count(text) < n) {
    if (GetTickCount() - start > ms) return false;
    Sleep(10);
  }
  return true;
}

size_t CChildProcess::Count(const std::string& text) {
  std::string all = Output();
  size_t n = 0;
  // Occurrences are counted without overlap: "aa" in "aaa" is found at 0, the search goes on from
  // 2, and the count is 1.
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
    ++n;
  return n;
}

std::string RunToEnd(const std::string& commandLine, DWORD* code, DWORD waitMs) {
  CChildProcess child;
  if (!child.Start(commandLine)) return "<not started>";
  child.Stop(waitMs);
  *code = child.ExitCode();
  return child.Output();
}

}  // namespace testkit
