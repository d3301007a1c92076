// norvella_x86.dll is the add-in for 32-bit Outlook: a PE32 image for
// i386 whose COM exports a 32-bit host finds by their plain names, and
// whose registration (by the 32-bit regsvr32, as an installer or an
// administrator runs it) lands in the 32-bit registry view, where 32-bit
// Outlook and COM look, and leaves the 64-bit view to the x64 add-in.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/winhandles.h"
#include "kit/childprocess.h"

namespace {

using tarvixlib::CUniqueRegKey;

constexpr wchar_t kInproc[] = L"CLSID\\{D57E5681-D0E1-4337-8125-DD613A2BACF9}\\InprocServer32";
constexpr wchar_t kAddin[] = L"Software\\Microsoft\\Office\\Outlook\\Addins\\norvella.Connect";

std::wstring Wide(const char* text) {
  std::wstring out;
  for (; *text; ++text) out += static_cast<wchar_t>(static_cast<unsigned char>(*text));
  return out;
}

// A view's value as text: "(no key)", "(missing)", "dword:N" or the string.
std::wstring ReadView(HKEY root, const wchar_t* path, const wchar_t* name, REGSAM view) {
  CUniqueRegKey key;
  if (RegOpenKeyExW(root, path, 0, KEY_READ | view, key.Out()) != ERROR_SUCCESS) return L"(no key)";
  DWORD type = 0;
  wchar_t data[512] = {};
  DWORD size = sizeof data - sizeof(wchar_t);
  if (RegQueryValueExW(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) !=
      ERROR_SUCCESS)
    return L"(missing)";
  if (type == REG_DWORD) {
    DWORD value = 0;
    std::memcpy(&value, data, sizeof value);
    return L"dword:" + std::to_wstring(value);
  }
  return std::wstring(data, wcsnlen(data, size / sizeof(wchar_t)));
}

DWORD RunCommand(const std::string& command) {
  DWORD code = 1;
  testkit::RunToEnd(command.c_str(), &code);
  return code;
}

// The library's bytes, read through Windows (bounded: the add-in is a few MiB).
std::vector<unsigned char> ReadImage(const wchar_t* path) {
  std::vector<unsigned char> bytes;
  tarvixlib::CUniqueFileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
  if (!file) return bytes;
  unsigned char buffer[4096];
  DWORD got = 0;
  while (bytes.size() < 64u << 20 && ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got)
    bytes.insert(bytes.end(), buffer, buffer + got);
  return bytes;
}

uint32_t Le(const std::vector<unsigned char>& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n && at + i < b.size(); ++i) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}

TEST(X86Width, TheLibraryIsAPe32ImageForI386) {
  std::vector<unsigned char> image = ReadImage(NORVELLA_DLL_PATH);
  ASSERT_GT(image.size(), 0x200u);
  ASSERT_EQ(Le(image, 0, 2), 0x5A4Du);  // "MZ"
  uint32_t pe = Le(image, 0x3C, 4);
  ASSERT_LT(pe + 0x40u, image.size());
  EXPECT_EQ(Le(image, pe, 4), 0x00004550u);      // "PE\0\0"
  EXPECT_EQ(Le(image, pe + 4, 2), 0x014Cu);      // IMAGE_FILE_MACHINE_I386
  EXPECT_EQ(Le(image, pe + 24, 2), 0x010Bu);     // IMAGE_NT_OPTIONAL_HDR32_MAGIC
  EXPECT_NE(Le(image, pe + 22, 2) & 0x2000u, 0u);  // IMAGE_FILE_DLL
}

TEST(X86Width, TheComExportsCarryTheirPlainNames) {
  static_assert(sizeof(void*) == 4, "the 32-bit tree's tests are 32-bit programs");
  tarvixlib::CUniqueModule module(LoadLibraryW(NORVELLA_DLL_PATH));
  ASSERT_TRUE(module);
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                           "DllUnregisterServer"})
    EXPECT_NE(GetProcAddress(module.Get(), name), nullptr) << name;
}

TEST(X86Width, Regsvr32WritesTheRowsIntoThe32BitViewOnly) {
  const std::string dll = NORVELLA_DLL_PATH_A;
  ASSERT_EQ(RunCommand("regsvr32.exe /s \"" + dll + "\""), 0u);
  EXPECT_EQ(ReadView(HKEY_CLASSES_ROOT, kInproc, nullptr, KEY_WOW64_32KEY), Wide(NORVELLA_DLL_PATH_A));
  EXPECT_EQ(ReadView(HKEY_LOCAL_MACHINE, kAddin, L"LoadBehavior", KEY_WOW64_32KEY), L"dword:3");
  // The 64-bit view is the x64 add-in's: 64-bit Outlook must not find a
  // library it cannot load.
  EXPECT_EQ(ReadView(HKEY_CLASSES_ROOT, kInproc, nullptr, KEY_WOW64_64KEY), L"(no key)");
  EXPECT_EQ(ReadView(HKEY_LOCAL_MACHINE, kAddin, L"LoadBehavior", KEY_WOW64_64KEY), L"(no key)");

  ASSERT_EQ(RunCommand("regsvr32.exe /s /u \"" + dll + "\""), 0u);
  EXPECT_EQ(ReadView(HKEY_CLASSES_ROOT, kInproc, nullptr, KEY_WOW64_32KEY), L"(no key)");
  EXPECT_EQ(ReadView(HKEY_LOCAL_MACHINE, kAddin, L"LoadBehavior", KEY_WOW64_32KEY), L"(no key)");
}

}  // namespace
