#include "mapilib/appdetails.h"

#include <cstring>
#include <vector>

#include "commands/servicequeries.h"
#include "foundation/localpath.h"
#include "foundation/textconv.h"
#include "mapilib/pipewatcher.h"
#include "registry/registry.h"

namespace mapilib {

using tarvixlib::CMySynchronizedBlock;
using tarvixlib::CMyThreadSave;
using tarvixlib::commands::kReturnSuccess;
using tarvixlib::commands::tarvix::CGetTarvixStatusCommand;
using tarvixlib::commands::tarvixservice::CGetMAPISettingsCommand;
using tarvixlib::commands::tarvixservice::CGetSpecificationValueCommand;

namespace {

CMyStringW WideFromUtf8(const char* utf8) {
  std::vector<WChar> wide(tarvixlib::Utf16Length(utf8) + 1);
  tarvixlib::Utf8Decode(wide.data(), utf8);
  return CMyStringW(wide.data());
}

// The settings record's fields in the order of MapiSettings.
enum SettingIndex { kScanEmail, kSaveToQu, kDisclR, kDisclS, kShowWindow, kVdbDate, kBuildNr,
                    kSpamAction, kSpamCheck, kSettingCount };
static_assert(kSettingCount * sizeof(uint32_t) == sizeof(MapiSettings), "one index per field");

constexpr wchar_t kIconFile[] = L"\\..\\image\\big_main_icon.ico";

}  // namespace

CAppDetails::CAppDetails(CTarvixPipeComm* client, HINSTANCE* instance,
                         tarvixlib::CMyLog* watcherLog, const char* pipeName,
                         CLanguageSettings& languageSettings)
    : instance_(instance),
      client_(client),
      languageLog_(watcherLog),
      language_(&languageLog_, languageSettings) {
  languageLog_.SetLevel(tarvixlib::kLogWarn);
  language_.Initialize(kImageFolder, kLanguagePrefix);
  if (pipeName) watcher_ = new CPipeWatcher(watcherLog, *this, ".", pipeName);
}

CAppDetails::~CAppDetails() {
  if (HICON icon = smallIcon_.exchange(nullptr)) DestroyIcon(icon);
  if (HICON icon = bigIcon_.exchange(nullptr)) DestroyIcon(icon);
  if (watcher_) {
    watcher_->RequestStop();
    watcher_->SetStopTimeout(kWatcherStopWaitMs);
    delete watcher_;
    watcher_ = nullptr;
  }
}

void CAppDetails::RequireInstalledService(bool required) {
  requireInstalledService_ = required;
  if (watcher_) watcher_->RequireInstalledServer(required);
}

CMyStringW CAppDetails::AcceptMainPath(const wchar_t* given, const wchar_t* installationFolder) {
  CMyStringW main, image;
  if (!tarvixlib::NormalizeLocalPath(given, main)) return CMyStringW();
  CMyStringW below(main);
  below.Append(L"\\..\\image");
  if (!tarvixlib::NormalizeLocalPath(below.GetString(), image)) return CMyStringW();
  if (installationFolder && (!tarvixlib::IsLocalPathInside(main.GetString(), installationFolder) ||
                             !tarvixlib::IsLocalPathInside(image.GetString(), installationFolder)))
    return CMyStringW();
  return CMyStringW(given);
}

// No lock is held while a query is on its way: the service may take up to
// the I/O limit to answer, and the listener's thread and Outlook's must not
// wait for each other that long. What an answer brings is stored under the
// lock.
bool CAppDetails::Load(tarvixlib::CMyTimeBudget* budget) {
  if (loaded_) return settingsValid_;
  {
    CMySynchronizedBlock<CMyThreadSave> hold(lock_);
    if (watcher_ && !watcher_->IsRunning()) watcher_->Start();
  }
  if (!client_) return false;
  CGetTarvixStatusCommand status;
  status.SetTimeBudget(budget);
  client_->SendLocal(status, false, nullptr);
  if (status.GetReturnCode() != kReturnSuccess) return false;

  CGetSpecificationValueCommand spec;
  spec.SetTimeBudget(budget);
  client_->SendLocal(spec, false, nullptr);
  CMyStringW folder;
  bool installed = requireInstalledService_ && tarvixlib::registry::ReadInstallationFolder(folder);
  {
    CMySynchronizedBlock<CMyThreadSave> hold(lock_);
    if (spec.GetReturnCode() == kReturnSuccess) {
      productLongName_ = WideFromUtf8(spec.productLong.Get());
      homepage_ = WideFromUtf8(spec.contactHomepage.Get());
    }
    if (requireInstalledService_ && !installed)
      mainPath_.Empty();  // no installation folder: nothing lies inside it
    else
      mainPath_ = AcceptMainPath(WideFromUtf8(status.Record().MAIN_PATH_W).GetString(),
                                 installed ? folder.GetString() : nullptr);
  }
  ReloadLanguage();
  loaded_ = ReloadSettings(budget);
  return loaded_;
}

bool CAppDetails::ReloadSettings(tarvixlib::CMyTimeBudget* budget) {
  if (!client_) return false;
  // An invalidation made while the query is out (the service said stop, or
  // the listener was lost) wins over its answer, which may predate it.
  uint64_t generation = generation_.load();
  CGetMAPISettingsCommand command;
  command.SetTimeBudget(budget);
  client_->SendLocal(command, false, nullptr);
  if (command.GetReturnCode() != kReturnSuccess) return false;
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  if (generation_.load() != generation) return false;
  settings_[kScanEmail] = command.scanEmail.Get() ? 1 : 0;
  settings_[kSaveToQu] = command.saveToQu.Get() ? 1 : 0;
  settings_[kDisclR] = command.disclR.Get();
  settings_[kDisclS] = command.disclS.Get();
  settings_[kShowWindow] = command.showWindow.Get() ? 1 : 0;
  settings_[kVdbDate] = command.vdbDate.Get();
  settings_[kBuildNr] = command.buildNr.Get();
  settings_[kSpamAction] = command.spamAction.Get();
  settings_[kSpamCheck] = command.spamCheck.Get() ? 1 : 0;
  closeWindow_ = command.closeWin.Get();
  settingsValid_ = true;
  return true;
}

void CAppDetails::Invalidate() {
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  ++generation_;
  settingsValid_ = false;
}

bool CAppDetails::GetSettings(MapiSettings* settings, bool* closeWindow) const {
  // The values of one reload together, never half of the next.
  CMySynchronizedBlock<CMyThreadSave> hold(lock_);
  if (settings) {
    settings->SCANEMAIL = settings_[kScanEmail];
    settings->SAVETOQU = settings_[kSaveToQu];
    settings->DISCLR = settings_[kDisclR];
    settings->DISCLS = settings_[kDisclS];
    settings->SHOWWINDOW = settings_[kShowWindow];
    settings->VDBDATE = settings_[kVdbDate];
    settings->BUILDNR = settings_[kBuildNr];
    settings->SPAMACTION = settings_[kSpamAction];
    settings->SPAMCHECK = settings_[kSpamCheck];
  }
  if (closeWindow) *closeWindow = closeWindow_;
  return true;
}

// The main path is read under the lock (the first load sets it while the
// watcher it started may already serve); the file is read outside it, and
// the language manager puts the new table in place at once.
void CAppDetails::ReloadLanguage() {
  CMyStringW mainPath;
  {
    CMySynchronizedBlock<CMyThreadSave> hold(lock_);
    mainPath = mainPath_;
  }
  if (mainPath.IsEmpty()) return;  // the built-in texts stay
  CMyStringA folder;
  folder.AssignAnsiFromWide(mainPath);
  // A main path without its closing separator still names the folder.
  size_t length = folder.GetLength();
  if (length > 0 && folder[length - 1] != '\\' && folder[length - 1] != '/') folder.Append("\\");
  folder.Append(kImageFolder);
  language_.Initialize(folder, kLanguagePrefix);
  language_.LoadLanguage();
}

HICON CAppDetails::LoadIcon(std::atomic<HICON>& slot, int size) {
  if (HICON icon = slot.load()) return icon;
  Load();
  if (mainPath_.IsEmpty()) return nullptr;
  CMyStringW file(mainPath_);
  file.Append(kIconFile);
  HICON icon = static_cast<HICON>(
      LoadImageW(instance_ ? *instance_ : nullptr, file, IMAGE_ICON, size, size, LR_LOADFROMFILE));
  if (!icon) return nullptr;
  HICON expected = nullptr;
  if (!slot.compare_exchange_strong(expected, icon)) {
    DestroyIcon(icon);  // another thread was first
    return expected;
  }
  return icon;
}

HICON CAppDetails::GetSmallIcon() { return LoadIcon(smallIcon_, 16); }
HICON CAppDetails::GetBigIcon() { return LoadIcon(bigIcon_, 32); }

}  // namespace mapilib
