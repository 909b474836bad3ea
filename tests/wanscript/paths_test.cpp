// Where -usr resolves, and that the plug-in's fixed path finds the script the
// build copies beside bin/.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"
#include "wanscript/parser.h"

namespace wanscript {
namespace {

// Runs ResolveScriptPath over a table of program directories and arguments, then uses it to find a
// script in the build tree and compares that copy with the one in the source tree. The last test
// parses the source copy with ParseScript and pins the values of its profiles. Both file tests
// read through ReadFile, which gives an empty string on failure, so they assert that the text is
// not empty before relying on it. The build has to define NETWARP_TEST_BIN_DIR and
// NETWARP_TEST_SOURCE_DIR.
struct PathCase {
  std::string programDir;
  std::string arg;
  std::string expected;
};

// A surplus '..' is kept under a relative directory and dropped at a root. With bin and ..\..\x
// the first '..' cancels bin and the second stays, giving ../x, while C:\bin with three of them
// stops at C:/. An empty argument gives an empty path, not the program directory.
TEST(WanScriptPath, ResolvesRelativeToTheProgramAndNormalises) {
  const std::vector<PathCase> cases{
      {"/opt/nw/bin", "..\\dat\\gx_wan_emulation.usr", "/opt/nw/dat/gx_wan_emulation.usr"},
      {"bin", "../dat/x", "dat/x"},
      {"bin", "..\\..\\x", "../x"},
      {"", "..\\x", "../x"},
      {"", "x.usr", "x.usr"},
      {".", "x.usr", "x.usr"},
      {"C:\\Program Files\\nw\\bin", "..\\dat\\x.usr", "C:/Program Files/nw/dat/x.usr"},
      {"C:\\bin", "..\\..\\..\\x.usr", "C:/x.usr"},
      {"/", "../../x", "/x"},
      {"/a/bin/", "x.usr", "/a/bin/x.usr"},
      {"/a/./b//bin", ".\\x", "/a/b/bin/x"},
      {"/a/bin", "sub\\..\\..\\dat\\x", "/a/dat/x"},
      {"/a/bin", "dat/", "/a/bin/dat"},
      {"/a/bin", "..", "/a"},
      {"bin", "..", "."},
      {"\\\\server\\share\\bin", "..\\dat\\x", "//server/share/dat/x"},
      // Absolute paths stay as they are, with forward slashes.
      {"/a/bin", "/etc/x.usr", "/etc/x.usr"},
      {"/a/bin", "/etc/../x.usr", "/etc/../x.usr"},
      {"/a/bin", "C:\\scripts\\x.usr", "C:/scripts/x.usr"},
      {"/a/bin", "c:x.usr", "c:x.usr"},
      {"/a/bin", "\\\\server\\share\\x", "//server/share/x"},
      {"/a/bin", "", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.programDir + " + " + c.arg);
    EXPECT_EQ(ResolveScriptPath(c.programDir, c.arg), c.expected);
  }
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line endings as they are on disk, so the two copies are compared byte for
  // byte.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The text is pulled straight from the buffer, so the state of the stream still tells whether
  // the file opened.
  return in ? text.str() : std::string();
}

TEST(WanScriptPath, ThePlugInsPathFindsTheScriptCopiedIntoTheBuild) {
  // The emulator lives in the build's bin/; the plug-in names its script so.
  const std::string path = ResolveScriptPath(NETWARP_TEST_BIN_DIR, "..\\dat\\gx_wan_emulation.usr");
  const std::string copied = ReadFile(path);
  // Without this check two unreadable files would compare equal as empty strings.
  ASSERT_FALSE(copied.empty()) << "nothing at " << path;
  EXPECT_EQ(copied, ReadFile(std::string(NETWARP_TEST_SOURCE_DIR) + "/data/gx_wan_emulation.usr"));
}

TEST(WanScriptPath, TheShippedScriptLoadsWithItsProfiles) {
  const std::string path = std::string(NETWARP_TEST_SOURCE_DIR) + "/data/gx_wan_emulation.usr";
  const std::string text = ReadFile(path);
  ASSERT_FALSE(text.empty()) << path;
  Script script;
  ParseError error;
  ASSERT_TRUE(ParseScript(text, path, &script, &error)) << error.Format();

  std::vector<std::string> names;
  for (const Profile& p : script.profiles) names.push_back(p.name);
  // The comparison is ordered, so adding, renaming or moving a profile in the script means
  // changing this list.
  EXPECT_EQ(names, (std::vector<std::string>{"lan", "dsl", "cable", "3g", "satellite", "lossy-wifi"}));
  EXPECT_EQ(script.startProfile, "lan");
  EXPECT_EQ(script.statsInterval, test::kS);
  EXPECT_FALSE(script.seed.has_value());  // each emulator draws its own
  EXPECT_TRUE(script.routes.empty());  // the host names them at run time

  const Profile* dsl = FindProfile(script.profiles, "dsl");
  ASSERT_NE(dsl, nullptr);
  EXPECT_EQ(dsl->up.delay, 15 * test::kMs);
  EXPECT_EQ(dsl->down.rate.bitsPerSecond, 16'000'000u);
  EXPECT_EQ(dsl->up.rate.bitsPerSecond, 1'000'000u);
  const Profile* g3 = FindProfile(script.profiles, "3g");
  ASSERT_NE(g3, nullptr);
  EXPECT_EQ(g3->down.delay, 60 * test::kMs);
  EXPECT_EQ(g3->down.jitter.amount, 10 * test::kMs);
  EXPECT_DOUBLE_EQ(g3->up.loss.probability, 0.01);
  EXPECT_EQ(g3->up.rate.bitsPerSecond, 512'000u);
  EXPECT_EQ(FindProfile(script.profiles, "satellite")->up.delay, 300 * test::kMs);
  const Profile* wifi = FindProfile(script.profiles, "lossy-wifi");
  ASSERT_NE(wifi, nullptr);
  EXPECT_EQ(wifi->down.loss, (Loss{0.05, LossModel::kBurst, 3}));
  EXPECT_EQ(wifi->down.jitter.amount, 4 * test::kMs);
}

}  // namespace
}  // namespace wanscript
