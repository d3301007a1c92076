/*
 * Starts the service program as a child process and waits until its output says it is listening.
 * The command line is built from the pipe name, any extra options, a scenario written to a
 * temporary file and a log path. Stop ends the process and deletes that scenario file.
 */
#include "service_process.h"

#include <windows.h>

#ifndef SERVICE_STANDIN_PATH
#error SERVICE_STANDIN_PATH must name the stand-in service
#endif

namespace commtest {

CServiceProcess::~CServiceProcess() { Stop(); }

bool CServiceProcess::Start(const std::string& pipe, const std::string& scenario,
                            const std::string& logPath, const std::string& options,
                            const std::string& program) {
  std::string line = "\"" + program + "\" --pipe " + pipe;
  if (!options.empty()) line += " " + options;
  if (!scenario.empty()) {
    scenarioPath_ = TempPath("scenario-" + pipe);
    if (!testkit::WriteFileText(scenarioPath_, scenario)) return false;
    line += " --scenario \"" + scenarioPath_ + "\"";
  }
  if (!logPath.empty()) line += " --log \"" + logPath + "\"";
  return CChildProcess::Start(line) && WaitFor("listening on", 20000);
}

bool CServiceProcess::Stop() {
  bool clean = CChildProcess::Stop();
  // The path is cleared after deletion, so a second Stop, such as the one the destructor makes,
  // deletes nothing.
  if (!scenarioPath_.empty()) DeleteFileA(scenarioPath_.c_str());
  scenarioPath_.clear();
  return clean;
}

}  // namespace commtest
