/*
 * Drives the plug-in's entry points (configure, init, term, log) against a recording fake host and
 * checks both what the host was asked to do and what the plug-in's globals hold afterwards.
 * Configure binds the host's instance and table and fills one global descriptor; init and term are
 * then called through that descriptor or directly, and the log call needs the context that
 * configure creates and term drops. Expected failures are scripted on the host before the call
 * that meets them. The tests share process-wide globals, so each one binds its own host before
 * relying on them.
 */
#include "frame/extension_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "plugin_fixture.h"
#include "relay/thread_lifecycle.h"

namespace fakehost {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ConfigureTest = PluginTest;

TEST_F(ConfigureTest, FillsTheDescriptorWithTheNameAndFourCallbacks) {
  const ExtensionDescriptor* descriptor =
      wan_emulation_configure(host.instance(), host.table());

  // The host is given the address of the global itself, so whatever changes g_descriptor later is
  // seen through this pointer too.
  ASSERT_EQ(descriptor, &g_descriptor);
  EXPECT_STREQ(descriptor->name, "ZV Wan Emulation Ver0.0");
  EXPECT_EQ(descriptor->init, &wan_emulation_init);
  EXPECT_EQ(descriptor->term, &wan_emulation_term);
  EXPECT_EQ(descriptor->thread_init, &wan_emulation_thread_init);
  EXPECT_EQ(descriptor->thread_term, &wan_emulation_thread_term);
  for (void* entry : descriptor->reserved) EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(g_hostServices, host.table());
  // Fatal, unlike the checks around it, because the next two lines read through the pointer.
  ASSERT_NE(g_hostContext, nullptr);
  EXPECT_EQ(g_hostContext->m_instance, host.instance());
  EXPECT_EQ(g_hostContext->m_services, host.table());
  // Binding calls nothing of the host's.
  EXPECT_THAT(host.calls(), IsEmpty());
}

TEST_F(ConfigureTest, DescriptorIsThirtyPointerSizedEntries) {
  EXPECT_EQ(sizeof(ExtensionDescriptor), NW_DESCRIPTOR_ENTRY_COUNT * sizeof(void*));
  // The name and the four callbacks take the first five entries, so the reserved ones begin at
  // byte 20 with 4-byte pointers and at byte 40 with 8-byte ones.
  EXPECT_EQ(offsetof(ExtensionDescriptor, reserved), 5 * sizeof(void*));
}

#if defined(_WIN32)
// A Windows host reads the descriptor as 120 bytes in a 32-bit process and 240
// in a 64-bit one. Keyed to the target (_WIN64), not to sizeof(void*), so a
// build for the wrong width fails too.
#if defined(_WIN64)
inline constexpr std::size_t kWindowsDescriptorBytes = 240;
#else
inline constexpr std::size_t kWindowsDescriptorBytes = 120;
#endif
static_assert(sizeof(ExtensionDescriptor) == kWindowsDescriptorBytes);

TEST_F(ConfigureTest, WindowsDescriptorIs120BytesIn32BitAnd240In64Bit) {
  const ExtensionDescriptor* descriptor =
      wan_emulation_configure(host.instance(), host.table());
  // The last of the 30 entries ends exactly where the host's view ends.
  const auto* start = reinterpret_cast<const unsigned char*>(descriptor);
  // The index is 30 - 5 - 1 = 24, the last of 25 reserved entries; adding 1 to its address gives
  // the end of the descriptor, one past that entry.
  const auto* end = reinterpret_cast<const unsigned char*>(
      &descriptor->reserved[NW_DESCRIPTOR_ENTRY_COUNT - 5 - 1] + 1);
  EXPECT_EQ(static_cast<std::size_t>(end - start), kWindowsDescriptorBytes);
  EXPECT_EQ(sizeof(*descriptor), kWindowsDescriptorBytes);
  // Ties the literal to the pointer width: 30 * 4 = 120 and 30 * 8 = 240.
  EXPECT_EQ(kWindowsDescriptorBytes, 30 * sizeof(void*));
}
#endif

TEST_F(ConfigureTest, RepeatedCallRebindsAndRebuildsTheSameDescriptor) {
  // Only the address matters: it differs from the fake host's instance, so a binding left over
  // from the first call would show.
  int otherInstance = 0;
  const ExtensionDescriptor* first = wan_emulation_configure(&otherInstance, host.EmptyTable());
  CHostContext* firstContext = g_hostContext;
  g_descriptor.reserved[3] = &otherInstance;  // a stray write the rebuild must clear

  const ExtensionDescriptor* second = wan_emulation_configure(host.instance(), host.table());

  EXPECT_EQ(first, second);
  EXPECT_EQ(second->reserved[3], nullptr);
  EXPECT_EQ(second->thread_term, &wan_emulation_thread_term);
  ASSERT_NE(g_hostContext, nullptr);
  EXPECT_EQ(g_hostContext->m_instance, host.instance());
  EXPECT_EQ(g_hostServices, host.table());
  (void)firstContext;  // freed by the second call; the address sanitizer sees a leak otherwise
  // Later calls reach the latest host.
  EXPECT_EQ(wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_LAUNCH_STATUS, NW_LOG_END), 0);
  // The call passes nothing before NW_LOG_END, hence the empty text and empty argument list.
  EXPECT_THAT(host.logLines(), ElementsAre(LogLine{WAN_LOG_NOTE, WAN_MSG_LAUNCH_STATUS, "", {}}));
}

// ---------------------------------------------------------------------------

struct CatalogPathCase {
  const char* name;
  // No value leaves the attribute unset on the host, which is a different case from setting it to
  // an empty string; both must lead to the same path.
  std::optional<std::string> dataDir;
  std::string expectedPath;
};

class CatalogPathTest : public PluginTest,
                        public ::testing::WithParamInterface<CatalogPathCase> {};

// Term works the path out again from the attribute instead of keeping the one init used, so both
// calls are compared with the same expected text.
TEST_P(CatalogPathTest, InitAndTermNameTheCatalogInTheDataFolder) {
  const CatalogPathCase& param = GetParam();
  if (param.dataDir) host.script.attributes["gx_dat_dir"] = *param.dataDir;

  const ExtensionDescriptor* descriptor = Start();
  EXPECT_EQ(descriptor->term(), 0);

  const std::vector<Call> adds = host.callsTo(Entry::AddResourceFile);
  const std::vector<Call> removes = host.callsTo(Entry::RemoveResourceFile);
  // Both counts must be confirmed before element 0 of either list is read.
  ASSERT_EQ(adds.size(), 1u);
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(adds[0].texts[0], param.expectedPath);
  EXPECT_EQ(removes[0].texts[0], param.expectedPath);
  EXPECT_THAT(host.logLines(), IsEmpty());
}

// The separator is added without looking at how the folder ends, so a trailing backslash is
// doubled and an empty folder gives a path that starts with one. The suffix is 18 characters, so
// the longest case makes 2029 + 18 = 2047. The last argument names each case after its first
// field, which must therefore stay alphanumeric and unique for GoogleTest.
INSTANTIATE_TEST_SUITE_P(
    DataFolders, CatalogPathTest,
    ::testing::Values(
        CatalogPathCase{"Plain", "C:\\gx\\dat", "C:\\gx\\dat\\wan_emulation_res"},
        CatalogPathCase{"TrailingBackslashIsKept", "C:\\gx\\dat\\",
                        "C:\\gx\\dat\\\\wan_emulation_res"},
        CatalogPathCase{"Empty", "", "\\wan_emulation_res"},
        CatalogPathCase{"AbsentIsTakenAsEmpty", std::nullopt, "\\wan_emulation_res"},
        CatalogPathCase{"FormatDirectivesStayText", "/d/%s%n", "/d/%s%n\\wan_emulation_res"},
        CatalogPathCase{"LongestThatFits", std::string(2029, 'd'),
                        std::string(2029, 'd') + "\\wan_emulation_res"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ---------------------------------------------------------------------------

using InitTest = PluginTest;

TEST_F(InitTest, LooksUpTheDataFolderAddsTheCatalogThenAllocatesThreeSlots) {
  host.script.attributes["gx_dat_dir"] = "D:";
  EXPECT_EQ(wan_emulation_configure(host.instance(), host.table())->init(), 0);

  // ElementsAre fixes the order and the total: an extra host call anywhere in init fails this too.
  EXPECT_THAT(host.entries(), ElementsAre(Entry::GetAttribute, Entry::AddResourceFile,
                                          Entry::MtlsAlloc, Entry::MtlsAlloc, Entry::MtlsAlloc));
  EXPECT_EQ(host.callsTo(Entry::GetAttribute)[0].texts[0], "gx_dat_dir");
  // The fake host numbers slots from 0 as they are asked for, so these values also show the order:
  // process, handler, client.
  EXPECT_EQ(g_processSlot, 0);
  EXPECT_EQ(g_handlerSlot, 1);
  EXPECT_EQ(g_clientSlot, 2);
}

TEST_F(InitTest, FailedAddIsLoggedOnceAndTheSlotsAreAllocatedAllTheSame) {
  host.script.attributes["gx_dat_dir"] = "D:\\dat";
  // A failed add does not fail init, which still returns 0; the log line is the only sign of it.
  host.script.addResourceResult = -3;

  EXPECT_EQ(wan_emulation_configure(host.instance(), host.table())->init(), 0);
  EXPECT_THAT(host.logLines(),
              ElementsAre(LogLine{WAN_LOG_CATALOG_FAILURE, 0,
                                  "Failed to add resource file: D:\\dat\\wan_emulation_res", {}}));
  EXPECT_EQ(host.callsTo(Entry::MtlsAlloc).size(), 3u);
  EXPECT_NE(g_clientSlot, -1);
}

TEST_F(InitTest, FailedAddWithoutATableSendsNothing) {
  host.script.addResourceResult = -1;
  wan_emulation_configure(host.instance(), host.table());
  // Cleared after configure, so the context still exists. The three allocations still arrive,
  // which shows they do not go through this global, while the failure line does depend on it.
  g_hostServices = nullptr;  // as if the host had passed no table pointer

  EXPECT_EQ(wan_emulation_init(), 0);
  EXPECT_THAT(host.logLines(), IsEmpty());
  EXPECT_EQ(host.callsTo(Entry::MtlsAlloc).size(), 3u);
}

TEST_F(InitTest, SlotIndexesAreStoredAsTheyCome) {
  // Even a failing index is stored unchecked and init still returns 0, so a caller cannot tell
  // from the result that a slot is missing.
  host.script.allocResult = -1;
  EXPECT_EQ(wan_emulation_configure(host.instance(), host.table())->init(), 0);
  EXPECT_EQ(g_processSlot, -1);
  EXPECT_EQ(g_handlerSlot, -1);
  EXPECT_EQ(g_clientSlot, -1);
}

TEST_F(InitTest, PathThatDoesNotFitIsNeverCutAndHandedOn) {
  // One character more than the longest case that fits: 2030 + 18 = 2048. The path is then refused
  // whole, since a shortened one would name a different file.
  host.script.attributes["gx_dat_dir"] = std::string(2030, 'd');

  EXPECT_EQ(Start()->term(), 0);

  EXPECT_THAT(host.callsTo(Entry::AddResourceFile), IsEmpty());
  EXPECT_THAT(host.callsTo(Entry::RemoveResourceFile), IsEmpty());
  const std::vector<LogLine> lines = host.logLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& [line, prefix] :
       {std::pair{lines[0], "Failed to add resource file: "},
        std::pair{lines[1], "Failed to remove resource file: "}}) {
    EXPECT_EQ(line.classWord, WAN_LOG_CATALOG_FAILURE);
    EXPECT_EQ(line.id, 0);
    // Unlike the path, the log text may be cut: it fills the area up to the last character, and
    // the prefix at its start survives.
    EXPECT_EQ(line.text.size(), kCatalogTextArea - 1);
    EXPECT_EQ(line.text.rfind(prefix, 0), 0u) << line.text;
  }
  EXPECT_EQ(host.callsTo(Entry::MtlsAlloc).size(), 3u);
  EXPECT_EQ(host.callsTo(Entry::MtlsFree).size(), 3u);
}

// ---------------------------------------------------------------------------

using TermTest = PluginTest;

TEST_F(TermTest, RemovesTheCatalogFreesTheSlotsInOrderAndDropsTheContext) {
  host.script.attributes["gx_dat_dir"] = "D:";
  const ExtensionDescriptor* descriptor = Start();
  // Saved before term so that the freed indexes can be compared with those init stored; clearing
  // the calls next leaves only term's own in the record.
  const std::int32_t slots[] = {g_processSlot, g_handlerSlot, g_clientSlot};
  host.clearCalls();

  EXPECT_EQ(descriptor->term(), 0);

  EXPECT_THAT(host.entries(), ElementsAre(Entry::GetAttribute, Entry::RemoveResourceFile,
                                          Entry::MtlsFree, Entry::MtlsFree, Entry::MtlsFree));
  const std::vector<Call> frees = host.callsTo(Entry::MtlsFree);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(frees[i].args[0], static_cast<std::uintptr_t>(slots[i]));
  EXPECT_EQ(g_hostContext, nullptr);
  // The indexes keep their values; the table and descriptor stay.
  EXPECT_EQ(g_processSlot, slots[0]);
  EXPECT_EQ(g_clientSlot, slots[2]);
  EXPECT_EQ(g_hostServices, host.table());
  EXPECT_STREQ(g_descriptor.name, "ZV Wan Emulation Ver0.0");
}

// Slots that were never allocated are skipped, but the catalog removal is requested regardless, as
// term does not track whether an add took place.
TEST_F(TermTest, WithoutInitFreesNoSlot) {
  wan_emulation_configure(host.instance(), host.table());
  EXPECT_EQ(wan_emulation_term(), 0);
  EXPECT_THAT(host.callsTo(Entry::MtlsFree), IsEmpty());
  EXPECT_EQ(host.callsTo(Entry::RemoveResourceFile).size(), 1u);
}

TEST_F(TermTest, FailedRemoveIsLoggedAndTermStillCompletes) {
  host.script.attributes["gx_dat_dir"] = "D:";
  host.script.removeResourceResult = -5;
  const ExtensionDescriptor* descriptor = Start();

  EXPECT_EQ(descriptor->term(), 0);
  EXPECT_THAT(host.logLines(),
              ElementsAre(LogLine{WAN_LOG_CATALOG_FAILURE, 0,
                                  "Failed to remove resource file: D:\\wan_emulation_res", {}}));
  EXPECT_EQ(host.callsTo(Entry::MtlsFree).size(), 3u);
  EXPECT_EQ(g_hostContext, nullptr);
}

// ---------------------------------------------------------------------------

using LogTest = PluginTest;

TEST_F(LogTest, PassesClassIdAndArgumentListToTheHostAndReturnsItsResult) {
  wan_emulation_configure(host.instance(), host.table());

  // The host receives the format text and the numbers separately, not a formatted line. The
  // arguments are long to match %ld, and NW_LOG_END must close the list because a variadic call
  // carries no count.
  EXPECT_EQ(wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_TEXT, "status %ld and %ld", 16L, -1L,
                              NW_LOG_END),
            0);
  EXPECT_EQ(wan_emulation_log(WAN_LOG_LAUNCH_FAILURE, WAN_MSG_OPERATION_FAILED,
                              "start the 'wan emulation' process", -5L, NW_LOG_END),
            0);
  EXPECT_THAT(host.logLines(),
              ElementsAre(LogLine{WAN_LOG_NOTE, WAN_MSG_TEXT, "status %ld and %ld", {16, -1}},
                          LogLine{WAN_LOG_LAUNCH_FAILURE, WAN_MSG_OPERATION_FAILED,
                                  "start the 'wan emulation' process", {-5}}));
}

TEST_F(LogTest, WithoutAContextSendsNothingAndFails) {
  EXPECT_EQ(wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_LAUNCH_STATUS, NW_LOG_END), kLogNoHost);
  // The first check covers the time before configure, this one the time after term. The table
  // pointer outlives term, so it is the missing context that makes the log call refuse.
  Start()->term();
  EXPECT_EQ(wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_LAUNCH_STATUS, NW_LOG_END), kLogNoHost);
  EXPECT_THAT(host.logLines(), IsEmpty());
}

TEST_F(LogTest, MissingHostEntriesAnswerNoneInsteadOfCrashing) {
  wan_emulation_configure(host.instance(), host.EmptyTable());
  EXPECT_EQ(wan_emulation_log(WAN_LOG_NOTE, WAN_MSG_LAUNCH_STATUS, NW_LOG_END), kMissingHostEntry);
  EXPECT_EQ(wan_emulation_init(), 0);
  EXPECT_EQ(wan_emulation_term(), 0);
  // The add is recorded even with an empty table, so it does not depend on the table's entries.
  // The attribute lookup gives nothing, which counts as an empty folder.
  EXPECT_EQ(host.callsTo(Entry::AddResourceFile)[0].texts[0], "\\wan_emulation_res");
}

// A failed allocation of the context leaves the plug-in bound to no host.
TEST_F(LogTest, WithoutAContextInitAndTermTouchNothing) {
  wan_emulation_configure(host.instance(), host.table());
  // Deleting and clearing together reproduces the unbound state; a pointer left set would send
  // init and term to a freed object. The table global stays set, so the context alone decides that
  // nothing is called.
  delete g_hostContext;
  g_hostContext = nullptr;

  EXPECT_EQ(wan_emulation_init(), 0);
  EXPECT_EQ(wan_emulation_term(), 0);
  EXPECT_THAT(host.calls(), IsEmpty());
}

}  // namespace
}  // namespace fakehost
