// The version resource of each shipped DLL, read the way Windows Explorer
// and installers read it: GetFileVersionInfo and VerQueryValue on the DLL
// beside this program.
#include <windows.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct ShippedDll {
  const char* fileName;
  const char* internalName;
};

// Shown in the test's name.
void PrintTo(const ShippedDll& dll, std::ostream* out) { *out << dll.fileName; }

// Loads one DLL's version block afresh for each test. A failed assertion in SetUp is fatal, so the
// test body doesn't run on an empty block.
class VersionResource : public ::testing::TestWithParam<ShippedDll> {
 protected:
  void SetUp() override {
    char programPath[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, programPath, MAX_PATH);
    ASSERT_GT(length, 0u);
    path.assign(programPath, length);
    path.erase(path.find_last_of("\\/") + 1);
    path += GetParam().fileName;

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << path << " has no version resource (Windows error " << GetLastError()
                        << ")";
    block.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
  }

  // A text of the U.S. English, Unicode string table.
  std::string Text(const char* name) {
    const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT size = 0;
    // A missing or empty text becomes a visible marker, so a failed comparison shows it instead of
    // reading a null pointer.
    if (!VerQueryValueA(block.data(), key.c_str(), &value, &size) || size == 0) return "<none>";
    return static_cast<const char*>(value);
  }

  std::string path;
  // VerQueryValueA returns pointers into this buffer, so it must outlive them; Text copies its
  // result out.
  std::vector<char> block;
};

TEST_P(VersionResource, FileAndProductVersionAreTheProjectsVersion) {
  void* value = nullptr;
  UINT size = 0;
  // The root path selects the fixed, language-independent part of the resource.
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", &value, &size));
  ASSERT_EQ(size, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD high = MAKELONG(NETWARP_VERSION_MINOR, NETWARP_VERSION_MAJOR);
  const DWORD low = MAKELONG(NETWARP_VERSION_TWEAK, NETWARP_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

// Checks the string table, which is stored apart from the fixed numbers and could disagree with
// them. The description only has to exist; its wording is free.
TEST_P(VersionResource, TextsNameTheDllAndTheVersion) {
  EXPECT_EQ(Text("FileVersion"), NETWARP_VERSION_TEXT);
  EXPECT_EQ(Text("ProductVersion"), NETWARP_VERSION_TEXT);
  EXPECT_EQ(Text("OriginalFilename"), GetParam().fileName);
  EXPECT_EQ(Text("InternalName"), GetParam().internalName);
  EXPECT_EQ(Text("ProductName"), "netwarp");
  EXPECT_NE(Text("FileDescription"), "<none>");
}

INSTANTIATE_TEST_SUITE_P(ShippedDlls, VersionResource,
                         ::testing::Values(ShippedDll{"netwarp.dll", "netwarp"},
                                           ShippedDll{"strandkit.dll", "strandkit"},
                                           ShippedDll{"textdesk.dll", "textdesk"}),
                         [](const ::testing::TestParamInfo<ShippedDll>& param) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so the internal name is used: the file name's dot would be
                           // refused.
                           return std::string(param.param.internalName);
                         });

}  // namespace
