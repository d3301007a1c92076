// The add-in's application details: one process-wide object that loads and
// caches what the add-in learns from the security service (its status, of
// which the main path is kept; the product's long name and homepage; the
// mail settings), owns the language manager, the two product icons and the
// pipe watcher, and is asked by the e-mail workflow before every message.
//
// Load, ReloadSettings and Invalidate store what they learn under the
// object's recursive lock, but hold no lock while a query is on its way or a
// language file is read: the listener's thread and Outlook's never wait for
// each other's pipe exchanges. The getters take no lock: they read fields
// only a load writes.
// The wide strings handed out by the getters stay valid until the next
// full load replaces them (a full load happens only while the details are
// not loaded, before any scan can use them).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "comm/client.h"
#include "foundation/mystring.h"
#include "foundation/threads.h"
#include "mapilib/languagemanager.h"

namespace mapilib {

using tarvixlib::CMyStringW;
using tarvixlib::commands::comm::CTarvixPipeComm;

class CPipeWatcher;

// The mail settings handed to the e-mail workflow, one field per key.
struct MapiSettings {
  uint32_t SCANEMAIL = 0;
  uint32_t SAVETOQU = 0;
  uint32_t DISCLR = 0;
  uint32_t DISCLS = 0;
  uint32_t SHOWWINDOW = 0;
  uint32_t VDBDATE = 0;
  uint32_t BUILDNR = 0;
  uint32_t SPAMACTION = 0;
  uint32_t SPAMCHECK = 0;
};

class CAppDetails {
public:
  static constexpr uint32_t kWatcherStopWaitMs = 1000;
  static constexpr const char* kImageFolder = "..\\image\\";
  static constexpr const char* kLanguagePrefix = "omlang.";

  // client: the process-wide command client, which sends the queries.
  // instance: where the module's instance handle will be. watcherLog: where
  // the pipe watcher writes (the client's pipe log). pipeName: the pipe the
  // watcher registers on (null: no watcher, for tests without a service).
  CAppDetails(CTarvixPipeComm* client, HINSTANCE* instance, tarvixlib::CMyLog* watcherLog,
              const char* pipeName = "TarvixPipe",
              CLanguageSettings& languageSettings = SystemLanguageSettings());
  virtual ~CAppDetails();
  CAppDetails(const CAppDetails&) = delete;
  CAppDetails& operator=(const CAppDetails&) = delete;

  // Whether the service must run from the product's installation folder
  // (the registry's, which only an administrator can write): the watcher
  // registers only with such a server, and the main path is used only when
  // it lies inside that folder. The add-in always asks for it.
  void RequireInstalledService(bool required);

  // Loads what is not loaded yet; whether the mail settings may be used.
  // The queries of a load share `budget` when one is given (a mail's scan
  // on Outlook's thread waits on the service no longer than its budget).
  bool Load(tarvixlib::CMyTimeBudget* budget = nullptr);
  // GET_MAPISETTINGS; true when it succeeded (the settings are then valid).
  // An Invalidate while the query is on its way wins: the answer is
  // dropped and false returned.
  bool ReloadSettings(tarvixlib::CMyTimeBudget* budget = nullptr);
  void Invalidate();
  bool GetSettings(MapiSettings* settings, bool* closeWindow) const;
  // The language of the image folder below the main path.
  void ReloadLanguage();
  const WChar* GetText(int id) const { return language_.GetText(id); }
  const wchar_t* GetProductLongName() const { return productLongName_.GetString(); }
  const wchar_t* GetHomepage() const { return homepage_.GetString(); }
  // The service's main path when it was accepted (see AcceptMainPath),
  // else empty: then no file is opened through it.
  const wchar_t* GetMainPath() const { return mainPath_.GetString(); }
  // The main path to use of what the service named: a local absolute path
  // whose image folder is local too, and both inside the installation
  // folder when `installationFolder` is given; else empty. A share or a
  // relative path is never used: opening it would log on to another
  // machine, or look wherever Outlook happens to run, on Outlook's thread.
  static CMyStringW AcceptMainPath(const wchar_t* given, const wchar_t* installationFolder);
  HICON GetSmallIcon();
  HICON GetBigIcon();

  bool IsLoaded() const { return loaded_.load(); }
  bool SettingsValid() const { return settingsValid_.load(); }
  LanguageManager& Language() { return language_; }
  CPipeWatcher* Watcher() { return watcher_; }

private:
  HICON LoadIcon(std::atomic<HICON>& slot, int size);

  mutable tarvixlib::CMyThreadSave lock_;
  HINSTANCE* instance_;
  CTarvixPipeComm* client_;
  std::atomic<bool> requireInstalledService_{false};
  CMyStringW mainPath_;
  CMyStringW homepage_;
  CMyStringW productLongName_;
  std::atomic<HICON> smallIcon_{nullptr};
  std::atomic<HICON> bigIcon_{nullptr};
  // The language manager's warnings and alerts (a translated text refused,
  // a file that cannot be read) go where the watcher writes; its debug
  // lines stay out of the service's log.
  tarvixlib::CMyThreadSaveLogT<tarvixlib::CMyLog> languageLog_;
  LanguageManager language_;
  CPipeWatcher* watcher_ = nullptr;  // owned
  std::atomic<bool> loaded_{false};
  std::atomic<bool> settingsValid_{false};
  // Counts invalidations: a settings answer is applied only when none was
  // made since its query left.
  std::atomic<uint64_t> generation_{0};
  // The settings as the last successful query gave them; each value is
  // atomic since the workflow reads them while the listener may reload.
  std::atomic<uint32_t> settings_[sizeof(MapiSettings) / sizeof(uint32_t)] = {};
  std::atomic<bool> closeWindow_{false};
};

}  // namespace mapilib
