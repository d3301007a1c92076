// Tests of the add-in as Outlook finds it: norvella_x64.dll registered by
// regsvr32 before each test and unregistered after it. NORVELLA_DLL_PATH_A
// names the library.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include "kit/childprocess.h"

class CRegisteredAddinTest : public ::testing::Test {
protected:
  void SetUp() override {
    DWORD code = 1;
    testkit::RunToEnd("regsvr32.exe /s \"" NORVELLA_DLL_PATH_A "\"", &code);
    ASSERT_EQ(code, 0u);
  }
  void TearDown() override {
    DWORD code = 1;
    testkit::RunToEnd("regsvr32.exe /s /u \"" NORVELLA_DLL_PATH_A "\"", &code);
    EXPECT_EQ(code, 0u);
  }
};
