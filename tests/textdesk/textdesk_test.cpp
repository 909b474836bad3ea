/*
 * Drives the catalog registry through its C interface: a test writes catalog files to a folder of
 * its own, adds them by path, looks texts up by id and removes the paths again. The registry is
 * shared by the whole process, so adds and removes have to balance, and the tests check the lookup
 * result after each change. One test runs lookups on several threads while another thread adds and
 * removes a catalog. The last one loads the shipped catalog and compares its directives with the
 * arguments the plug-in passes.
 */
#include "textdesk/textdesk.h"

#include "bad_catalogs.h"
#include "textdesk/catalog_format.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Part of the test folder's name, so that test processes running at the same time do not delete
// each other's files.
long process_id() {
#if defined(_WIN32)
  return _getpid();
#else
  return static_cast<long>(::getpid());
#endif
}

// A negative result gives an empty string, so pass `result` to learn which error it was. The
// buffer holds 255 bytes of text and the terminator.
std::string find(int32_t id, int32_t* result = nullptr) {
  char buffer[256];
  const int32_t r = textdesk_find_text(id, buffer, sizeof buffer);
  if (result != nullptr) {
    *result = r;
  }
  return r >= 0 ? std::string(buffer) : std::string();
}

int32_t find_result(int32_t id) {
  int32_t r = 0;
  find(id, &r);
  return r;
}

// A fresh folder per test; every catalog a test adds it removes itself, so
// running the whole binary in one process leaves the registry empty between
// tests.
class Textdesk : public ::testing::Test {
protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("textdesk-" + std::to_string(process_id()) + "-" + info->name());
    // A process id can come round again, so a folder left by an earlier run may already exist; its
    // files must not leak into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // Only the permission test creates "locked"; elsewhere this call fails and the error is
    // dropped. The error_code overloads keep clean-up from throwing out of TearDown.
    fs::permissions(dir_ / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  // Writes `content` to `name` in the test folder and returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    const fs::path path = dir_ / name;
    // Binary mode keeps "\n" and "\r\n" as given on Windows too. An existing file is overwritten,
    // and the stream's destructor closes it before the caller gets the path, so the content is on
    // hand for the next add.
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path.string();
  }

  // Set by SetUp and removed with all its content by TearDown.
  fs::path dir_;
};

TEST_F(Textdesk, AddFindRemove) {
  const std::string path = write("cat", "textdesk-catalog 1\n1 first\n-2 second %s\n");
  ASSERT_EQ(find_result(1), TEXTDESK_E_NOT_FOUND);

  ASSERT_EQ(AddResourceFile(path.c_str()), TEXTDESK_OK);
  int32_t r = 0;
  EXPECT_EQ(find(1, &r), "first");
  // The result is the text's length without the terminator: "first" gives 5. Directives come back
  // unexpanded, so "second %s" gives 9.
  EXPECT_EQ(r, 5);
  EXPECT_EQ(find(-2, &r), "second %s");
  EXPECT_EQ(r, 9);
  EXPECT_EQ(find_result(3), TEXTDESK_E_NOT_FOUND);

  EXPECT_EQ(RemoveResourceFile(path.c_str()), TEXTDESK_OK);
  EXPECT_EQ(find_result(1), TEXTDESK_E_NOT_FOUND);
  EXPECT_EQ(RemoveResourceFile(path.c_str()), TEXTDESK_E_NOT_ADDED);
}

TEST_F(Textdesk, BackslashAndSlashNameTheSameCatalog) {
  const std::string slash = write("cat", "textdesk-catalog 1\n10 ten\n");
  // As the plug-in composes it: "<data dir>\<name>".
  const std::string plugin_form = dir_.string() + "\\cat";
  std::string all_backslashes = slash;
  std::replace(all_backslashes.begin(), all_backslashes.end(), '/', '\\');

  // Outside Windows a backslash is an ordinary character in a file name, so these spellings match
  // only if the library converts them, both to open the file and to find its registration.
  for (const std::string& added : {plugin_form, all_backslashes, slash}) {
    SCOPED_TRACE(added);
    ASSERT_EQ(AddResourceFile(added.c_str()), TEXTDESK_OK);
    EXPECT_EQ(find(10), "ten");
    // Removed under another spelling: one registration, not two.
    const std::string other = added == slash ? plugin_form : slash;
    EXPECT_EQ(RemoveResourceFile(other.c_str()), TEXTDESK_OK);
    EXPECT_EQ(find_result(10), TEXTDESK_E_NOT_FOUND);
    EXPECT_EQ(RemoveResourceFile(added.c_str()), TEXTDESK_E_NOT_ADDED);
  }
}

TEST_F(Textdesk, NegativeResults) {
  const std::string missing = (dir_ / "missing").string();
  const std::string missing_dir = (dir_ / "no-such-dir" / "cat").string();
  // A path that goes on below a regular file. The system reports this differently from a missing
  // name, yet callers get the same result.
  const std::string through_file = write("plain", "textdesk-catalog 1\n") + "/cat";
  // On POSIX a directory can be opened for reading and fails only when read, so this must not end
  // up as an empty, malformed catalog.
  const std::string directory = dir_.string();
  const std::string malformed = write("bad", "not a catalog\n");

  const struct {
    const char* what;
    const char* path;
    int32_t add;
  } cases[] = {
      {"null path", nullptr, TEXTDESK_E_INVALID_ARGUMENT},
      {"empty path", "", TEXTDESK_E_INVALID_ARGUMENT},
      {"missing file", missing.c_str(), TEXTDESK_E_NOT_FOUND},
      {"missing folder", missing_dir.c_str(), TEXTDESK_E_NOT_FOUND},
      {"file used as folder", through_file.c_str(), TEXTDESK_E_NOT_FOUND},
      {"a directory", directory.c_str(), TEXTDESK_E_UNREADABLE},
      {"malformed", malformed.c_str(), TEXTDESK_E_MALFORMED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AddResourceFile(c.path), c.add);
    // A failed add registers nothing.
    const int32_t remove_expected =
        c.add == TEXTDESK_E_INVALID_ARGUMENT ? TEXTDESK_E_INVALID_ARGUMENT : TEXTDESK_E_NOT_ADDED;
    EXPECT_EQ(RemoveResourceFile(c.path), remove_expected);
  }

  const std::string never_added = write("never", "textdesk-catalog 1\n1 x\n");
  EXPECT_EQ(RemoveResourceFile(never_added.c_str()), TEXTDESK_E_NOT_ADDED);

  ASSERT_EQ(AddResourceFile(never_added.c_str()), TEXTDESK_OK);
  // Id 1 is registered at this point, so the null buffer alone causes the refusal. A capacity of 0
  // does not excuse it.
  EXPECT_EQ(textdesk_find_text(1, nullptr, 10), TEXTDESK_E_INVALID_ARGUMENT);
  EXPECT_EQ(textdesk_find_text(1, nullptr, 0), TEXTDESK_E_INVALID_ARGUMENT);
  EXPECT_EQ(RemoveResourceFile(never_added.c_str()), TEXTDESK_OK);
}

TEST_F(Textdesk, FileWithoutReadPermissionIsUnreadable) {
#if defined(_WIN32)
  GTEST_SKIP() << "permission bits only set the read-only attribute on Windows";
#else
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads files whatever their permissions";
  }
#endif
  // TearDown restores the permissions of exactly this name; change both together.
  const std::string path = write("locked", "textdesk-catalog 1\n1 x\n");
  fs::permissions(path, fs::perms::none);
  EXPECT_EQ(AddResourceFile(path.c_str()), TEXTDESK_E_UNREADABLE);
  EXPECT_EQ(RemoveResourceFile(path.c_str()), TEXTDESK_E_NOT_ADDED);
}

TEST_F(Textdesk, EveryMalformedCatalogIsRefused) {
  int n = 0;
  for (const auto& bad : textdesk_test::kBadCatalogs) {
    SCOPED_TRACE(bad.why);
    // A new name for each entry, so no result can come from a path used before.
    const std::string path = write("bad" + std::to_string(n++), bad.content);
    EXPECT_EQ(AddResourceFile(path.c_str()), TEXTDESK_E_MALFORMED);
    EXPECT_EQ(RemoveResourceFile(path.c_str()), TEXTDESK_E_NOT_ADDED);
  }
  // Several bad files hold good lines for ids 1 and 2 before their fault;
  // none of those may have been kept.
  EXPECT_EQ(find_result(1), TEXTDESK_E_NOT_FOUND);
  EXPECT_EQ(find_result(2), TEXTDESK_E_NOT_FOUND);
}

TEST_F(Textdesk, APathAddedTwiceNeedsTwoRemoves) {
  const std::string path = write("cat", "textdesk-catalog 1\n5 five\n");
  ASSERT_EQ(AddResourceFile(path.c_str()), TEXTDESK_OK);
  ASSERT_EQ(AddResourceFile(path.c_str()), TEXTDESK_OK);

  // Adds of one path are counted: the first remove only lowers the count, and the text stays
  // available until the second.
  EXPECT_EQ(RemoveResourceFile(path.c_str()), TEXTDESK_OK);
  EXPECT_EQ(find(5), "five");
  EXPECT_EQ(RemoveResourceFile(path.c_str()), TEXTDESK_OK);
  EXPECT_EQ(find_result(5), TEXTDESK_E_NOT_FOUND);
  EXPECT_EQ(RemoveResourceFile(path.c_str()), TEXTDESK_E_NOT_ADDED);

  // Fully removed, the path is read again on the next add.
  write("cat", "textdesk-catalog 1\n5 changed\n");
  ASSERT_EQ(AddResourceFile(path.c_str()), TEXTDESK_OK);
  EXPECT_EQ(find(5), "changed");
  EXPECT_EQ(RemoveResourceFile(path.c_str()), TEXTDESK_OK);
}

TEST_F(Textdesk, TheCatalogRegisteredFirstWins) {
  const std::string a = write("a", "textdesk-catalog 1\n1 from a\n2 only a\n");
  const std::string b = write("b", "textdesk-catalog 1\n1 from b\n3 only b\n");
  ASSERT_EQ(AddResourceFile(a.c_str()), TEXTDESK_OK);
  ASSERT_EQ(AddResourceFile(b.c_str()), TEXTDESK_OK);
  // A second reference does not move a catalog to the back.
  ASSERT_EQ(AddResourceFile(a.c_str()), TEXTDESK_OK);
  EXPECT_EQ(find(1), "from a");
  EXPECT_EQ(find(2), "only a");
  EXPECT_EQ(find(3), "only b");

  ASSERT_EQ(RemoveResourceFile(a.c_str()), TEXTDESK_OK);
  EXPECT_EQ(find(1), "from a");
  ASSERT_EQ(RemoveResourceFile(a.c_str()), TEXTDESK_OK);
  // b's text for id 1 was hidden, not dropped, and shows up once the last reference to a is gone.
  EXPECT_EQ(find(1), "from b");
  EXPECT_EQ(find_result(2), TEXTDESK_E_NOT_FOUND);
  ASSERT_EQ(RemoveResourceFile(b.c_str()), TEXTDESK_OK);
}

TEST_F(Textdesk, TextsAreCutToTheBufferAndAlwaysTerminated) {
  const std::string path = write("cat", "textdesk-catalog 1\n1 abcdef\n");
  ASSERT_EQ(AddResourceFile(path.c_str()), TEXTDESK_OK);
  // The capacity includes the terminator. "abcdef" needs 7: at 6 five characters remain, at 1 only
  // the terminator fits, and at 0 nothing is written, which the buffer's initial "untouched"
  // reveals.
  const struct {
    size_t capacity;
    int32_t result;
    const char* contents;
  } cases[] = {
      {64, 6, "abcdef"}, {7, 6, "abcdef"}, {6, TEXTDESK_E_TRUNCATED, "abcde"},
      {2, TEXTDESK_E_TRUNCATED, "a"}, {1, TEXTDESK_E_TRUNCATED, ""},
      {0, TEXTDESK_E_TRUNCATED, "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    char buffer[64] = "untouched";
    EXPECT_EQ(textdesk_find_text(1, buffer, c.capacity), c.result);
    EXPECT_STREQ(buffer, c.contents);
  }
  EXPECT_EQ(RemoveResourceFile(path.c_str()), TEXTDESK_OK);
}

TEST_F(Textdesk, LookUpsStayConsistentWhileCatalogsComeAndGo) {
  const std::string steady = write("steady", "textdesk-catalog 1\n1 steady text\n");
  // Its id 1 is also in the steady catalog, which was added first, so "shadowed" must never reach
  // a reader.
  const std::string churn = write("churn", "textdesk-catalog 1\n2 churning text\n1 shadowed\n");
  ASSERT_EQ(AddResourceFile(steady.c_str()), TEXTDESK_OK);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<int> seen_churn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int32_t r = 0;
        if (find(1, &r) != "steady text") {
          ++wrong;
        }
        // Either outcome is right here, depending on the moment: the full text or not found. A
        // partial text or another error counts as wrong.
        const std::string text = find(2, &r);
        if (r >= 0) {
          ++seen_churn;
          if (text != "churning text") {
            ++wrong;
          }
        } else if (r != TEXTDESK_E_NOT_FOUND) {
          ++wrong;
        }
      }
    });
  }
  std::thread writer([&] {
    for (int round = 0; round < 300; ++round) {
      if (AddResourceFile(churn.c_str()) != TEXTDESK_OK ||
          RemoveResourceFile(churn.c_str()) != TEXTDESK_OK) {
        ++wrong;
      }
    }
    // Leave it registered until a reader has seen it at least once.
    if (AddResourceFile(churn.c_str()) != TEXTDESK_OK) {
      ++wrong;
    }
    // During the 300 rounds the readers may miss every short registration. Readers run until
    // `stop`, so it is set only after one has counted a hit; otherwise the check of `seen_churn`
    // could fail by chance.
    while (seen_churn.load() == 0) {
      std::this_thread::yield();
    }
    stop.store(true);
  });
  // The writer goes first because it sets the flag that ends the readers.
  writer.join();
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(seen_churn.load(), 0);
  // Balances the writer's last add, which it left registered.
  EXPECT_EQ(RemoveResourceFile(churn.c_str()), TEXTDESK_OK);
  EXPECT_EQ(RemoveResourceFile(steady.c_str()), TEXTDESK_OK);
}

TEST(TextdeskShippedCatalog, HoldsThePluginMessagesWithMatchingDirectives) {
  // The plug-in's own spelling of the path, backslash included.
  const std::string path = std::string(NETWARP_DATA_DIR) + "\\wan_emulation_res";
  ASSERT_EQ(AddResourceFile(path.c_str()), TEXTDESK_OK);

  // Each text's directives must consume exactly the argument list the
  // plug-in passes for that id.
  const struct {
    int32_t id;
    const char* directives;
  } messages[] = {
      {-203250, "%F"},       // WAN_MSG_TEXT
      {-203249, ""},         // WAN_MSG_THREAD_INIT_FAILED
      {-203248, "%s%ld"},    // WAN_MSG_OPERATION_FAILED
      {-203247, ""},         // WAN_MSG_LAUNCH_STATUS
  };
  for (const auto& m : messages) {
    SCOPED_TRACE(m.id);
    int32_t r = 0;
    const std::string text = find(m.id, &r);
    ASSERT_GT(r, 0);
    EXPECT_TRUE(textdesk_format::is_valid_template(text));
    // Collects the directives in order and leaves out the words between them: "a %s b %% c %ld"
    // would give "%s%ld". Order matters because the arguments are consumed from left to right.
    std::string directives;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') {
        continue;
      }
      // Tested first because it is the one directive of three characters; the two-character branch
      // would cut it to "%l". Each branch advances `i` to the directive's last character and the
      // loop steps past it.
      if (text.compare(i, 3, "%ld") == 0) {
        directives += "%ld";
        i += 2;
      } else if (text[i + 1] != '%') {
        // Takes any other pair as it stands, so an unexpected directive shows up as a mismatch
        // below.
        directives += text.substr(i, 2);
        i += 1;
      } else {
        i += 1; // %% takes no argument
      }
    }
    EXPECT_EQ(directives, m.directives) << text;
  }
  EXPECT_EQ(RemoveResourceFile(path.c_str()), TEXTDESK_OK);
}

} // namespace
