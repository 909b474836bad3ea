// What netwarp-host loads before it does anything: plain-HTTP traffic needs
// no TLS or compression library, and loading one costs every start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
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

}  // namespace
