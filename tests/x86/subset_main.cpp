// The test programs of the 32-bit tree run a chosen part of the add-in's
// suites: the part is the filter they start with (a filter given on the
// command line, as CTest gives one per test, comes later and wins).
#include <gtest/gtest.h>

#include <vector>

int main(int argc, char** argv) {
  static char subset[] = "--gtest_filter=" X86_SUBSET;
  std::vector<char*> args;
  args.push_back(argc > 0 ? argv[0] : subset);
  args.push_back(subset);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  int count = static_cast<int>(args.size()) - 1;
  testing::InitGoogleTest(&count, args.data());
  return RUN_ALL_TESTS();
}
