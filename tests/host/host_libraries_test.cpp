// What netwarp-host loads before it does anything: plain-HTTP traffic needs
// no TLS or compression library, and loading one costs every start; and
// where the loader looks for what it loads: beside the program, never in the
// folder the program is started from.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The shared objects the dynamic loader maps for `program` at start, one
// name a line as ldd lists them.
std::vector<std::string> LoadedAtStart(const std::string& program) {
  std::vector<std::string> names;
  FILE* pipe = ::popen(("ldd '" + program + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    text = text.substr(first);
    names.push_back(text.substr(0, text.find_first_of(" \t\n")));
  }
  ::pclose(pipe);
  return names;
}

bool Starts(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

TEST(NetwarpHostLibraries, NoTlsOrCompressionLibraryAtStart) {
  const std::vector<std::string> names = LoadedAtStart(NETWARP_TEST_BIN_DIR "/netwarp-host");
  ASSERT_THAT(names, ::testing::Contains(::testing::StartsWith("libc.so"))) << "ldd listed no C library";
  std::vector<std::string> unwanted;
  bool httplib = false;
  for (const std::string& name : names) {
    if (Starts(name, "libssl") || Starts(name, "libcrypto") || Starts(name, "libz.") || Starts(name, "libbrotli")) {
      unwanted.push_back(name);
    }
    httplib = httplib || Starts(name, "libcpp-httplib");
  }
  EXPECT_THAT(unwanted, ::testing::IsEmpty());
  EXPECT_FALSE(httplib) << "libcpp-httplib is linked; it brings OpenSSL, zlib and brotli with it";
}

// The catalog and storage libraries come with the plug-in when a run loads
// it; at start netwarp-host loads only the C and C++ runtimes (and a
// sanitizer's runtime in such a build), each library more being one more
// search, mapping and relocation at every start, --version's included.
TEST(NetwarpHostLibraries, OnlyTheRuntimesAtStart) {
  const std::vector<std::string> names = LoadedAtStart(NETWARP_TEST_BIN_DIR "/netwarp-host");
  ASSERT_THAT(names, ::testing::Contains(::testing::StartsWith("libc.so"))) << "ldd listed no C library";
  std::vector<std::string> others;
  for (const std::string& name : names) {
    bool runtime = false;
    for (const char* prefix : {"linux-vdso.so", "libstdc++.so", "libm.so", "libgcc_s.so", "libc.so", "/lib64/ld-linux",
                               "ld-linux", "libasan.so", "libubsan.so", "libtsan.so"}) {
      runtime = runtime || Starts(name, prefix);
    }
    if (!runtime) others.push_back(name);
  }
  EXPECT_THAT(others, ::testing::IsEmpty());
}

// A library that is no library, planted where a program is started: a
// search path with an empty entry would have the loader try it and fail.
TEST(NetwarpHostLibraries, NoLibraryIsLookedForInTheFolderItStartsFrom) {
  char folder[] = "/tmp/netwarp-planted-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir(folder);
  for (const char* name : {"libstdc++.so.6", "libc.so.6", "libtextdesk.so", "libgcc_s.so.1", "libm.so.6"}) {
    std::ofstream(dir + "/" + name) << "not a library\n";
  }
  for (const char* program : {"netwarp-host --version", "gx_wan_emulation.exe --version"}) {
    const std::string command = "cd '" + dir + "' && " NETWARP_TEST_BIN_DIR "/" + program + " > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << program << " started from a folder with planted libraries";
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
