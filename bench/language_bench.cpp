// Loading a language file against reading its lines with plain calls,
// measured in the same run:
//   LoadLanguageFile
//       A new language manager loads a file with a line for each of the 656
//       ids (the texts of the named ids with their conversions, the others
//       some fifty bytes long): open, read through the reader's buffer,
//       decode, parse, check each text's conversions, fill the table, free
//       it again with the manager.
//   ReadLinesIfstream
//       The same file opened with std::ifstream and split into lines with
//       std::getline: what reading the lines costs without the format.
// Compare the times (or bytes per second): LoadLanguageFile /
// ReadLinesIfstream is what the format and the checks add.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "mapilib/languagemanager.h"
#include "mapilib/textids.h"

namespace {

using namespace mapilib;

// Settings that always choose "de" and keep nothing.
class CBenchSettings : public CLanguageSettings {
public:
  bool ReadLanguage(bool, CMyStringA& code) override {
    code.Assign("de");
    return true;
  }
  uint32_t ReadForceMachineLanguage() override { return 0; }
  bool WriteLanguage(bool, const char*) override { return true; }
  bool WriteForceMachineLanguage(uint32_t) override { return true; }
  uint16_t SystemUiLanguage() override { return 0x0407; }
};

// The language file in a scratch folder, written once.
struct LanguageFile {
  std::string folder;
  std::string path;
  size_t bytes = 0;

  LanguageFile() {
    char name[] = "/tmp/langbenchXXXXXX";
    folder = std::string(mkdtemp(name)) + "/";
    path = folder + "omlang.de";
    std::string text;
    for (int id = 1; id <= kTextIdCount; ++id) {
      text += TextIdName(id);
      text += '=';
      const WChar* english = BuiltInText(id);
      if (english[0] == 'T' && english[1] == 'E') {  // a generic "TEXT_nnn"
        text += "Text Nummer " + std::to_string(id) + " in deutscher Sprache, ein wenig l\xC3\xA4nger";
      } else {
        // The built-in text as UTF-8 with a German word in front: the same
        // conversions.
        text += "Deutsch: ";
        for (const WChar* p = english; *p; ++p) {
          if (*p == '\n') {
            text += "\\n";
          } else if (*p == '"') {
            text += "'";
          } else if (*p < 0x80) {
            text += static_cast<char>(*p);
          } else {
            text += static_cast<char>(0xE0 | (*p >> 12));
            text += static_cast<char>(0x80 | ((*p >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (*p & 0x3F));
          }
        }
      }
      text += "\r\n";
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    bytes = text.size();
  }
  ~LanguageFile() {
    std::remove(path.c_str());
    rmdir(folder.c_str());
  }
};

const LanguageFile& File() {
  static LanguageFile file;
  return file;
}

void LoadLanguageFile(benchmark::State& state) {
  const LanguageFile& file = File();
  CBenchSettings settings;
  for (auto _ : state) {
    LanguageManager manager(nullptr, settings);
    manager.Initialize(file.folder.c_str(), "omlang.");
    manager.LoadLanguage();
    benchmark::DoNotOptimize(manager.GetText(TEXT_WINTEXT_SCAN_FILE));
  }
  // The file must have loaded, all of it.
  LanguageManager manager(nullptr, settings);
  manager.Initialize(file.folder.c_str(), "omlang.");
  manager.LoadLanguage();
  if (manager.GetText(TEXT_WINTEXT_SCAN_FILE)[0] != 'D' ||
      manager.GetText(kTextIdCount)[0] != 'D')
    state.SkipWithError("the file did not load");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
}

void ReadLinesIfstream(benchmark::State& state) {
  const LanguageFile& file = File();
  size_t lines = 0;
  for (auto _ : state) {
    std::ifstream in(file.path, std::ios::binary);
    std::string line;
    size_t n = 0, chars = 0;
    while (std::getline(in, line)) {
      ++n;
      chars += line.size();
    }
    benchmark::DoNotOptimize(chars);
    lines = n;
  }
  if (lines != static_cast<size_t>(kTextIdCount)) state.SkipWithError("wrong line count");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
}

}  // namespace

BENCHMARK(LoadLanguageFile)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadLinesIfstream)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
