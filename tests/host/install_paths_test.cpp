// Where the host looks beside its program: the first candidate that exists,
// in the canonical form realpath gives, in a small tree of folders, files and
// links made for the test.
#include "host/install_paths.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace nwhost {
namespace {

class InstallPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "install_paths_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(pattern.c_str(), resolved), nullptr);
    root_ = resolved;
    for (const char* dir : {"/bin", "/data", "/lib", "/real-share", "/real-share/nw", "/real-share/nw/data"}) {
      ASSERT_EQ(::mkdir((root_ + dir).c_str(), 0700), 0) << dir;
      made_.insert(made_.begin(), root_ + dir);
    }
    for (const char* file : {"/bin/plugin.so", "/lib/libnetwarp.so"}) {
      ASSERT_TRUE(Touch(root_ + file)) << file;
      made_.insert(made_.begin(), root_ + file);
    }
    // A plug-in named through a link, and a folder reached through one.
    ASSERT_EQ(::symlink("../lib/libnetwarp.so", (root_ + "/bin/linked.so").c_str()), 0);
    ASSERT_EQ(::symlink(root_.c_str(), (root_ + "/bin/up").c_str()), 0);
    ASSERT_EQ(::symlink("real-share", (root_ + "/share").c_str()), 0);
    made_.insert(made_.begin(), {root_ + "/bin/linked.so", root_ + "/bin/up", root_ + "/share"});
  }
  void TearDown() override {
    for (const std::string& path : made_) {
      if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
    }
    ::rmdir(root_.c_str());
  }
  static bool Touch(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    return file != nullptr && std::fclose(file) == 0;
  }

  std::string root_;
  std::vector<std::string> made_;
};

TEST_F(InstallPaths, TheFirstCandidateThatExistsInCanonicalForm) {
  struct Case {
    std::initializer_list<const char*> relatives;
    bool wantDirectory;
    const char* found;  // under the tree's root
  };
  const std::string base = root_ + "/bin";
  const Case cases[] = {
      {{"plugin.so"}, false, "/bin/plugin.so"},
      {{"linked.so"}, false, "/lib/libnetwarp.so"},
      {{"missing.so", "../lib/libnetwarp.so"}, false, "/lib/libnetwarp.so"},
      {{"../data", "../share/nw/data"}, true, "/data"},
      {{"../no-data", "../share/nw/data"}, true, "/real-share/nw/data"},
      {{"up/data"}, true, "/data"},
      {{"../lib/./libnetwarp.so"}, false, "/lib/libnetwarp.so"},
      {{"../bin/../lib/libnetwarp.so"}, false, "/lib/libnetwarp.so"},
      // Of the wrong kind, or missing: the first candidate as it is.
      {{"plugin.so"}, true, "/bin/plugin.so"},
      {{"../data"}, false, "/bin/../data"},
      {{"missing.so", "../lib/missing.so"}, false, "/bin/missing.so"},
  };
  for (const Case& c : cases) {
    const std::string first = *c.relatives.begin();
    SCOPED_TRACE(first + (c.wantDirectory ? " (a folder)" : " (a file)"));
    const std::string found = FirstExistingBeside(base, c.relatives, c.wantDirectory);
    EXPECT_EQ(found, root_ + c.found);
    char resolved[PATH_MAX];
    if (::realpath(found.c_str(), resolved) != nullptr && found.find("/..") == std::string::npos &&
        found.find("missing") == std::string::npos) {
      EXPECT_EQ(found, resolved) << "what realpath makes of it";
    }
  }
}

}  // namespace
}  // namespace nwhost
