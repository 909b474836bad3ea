// Runs against the plug-in library as a separate module sees it: only its
// exported members of CGxBaseException are reachable from here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "probe_exception.h"

namespace {

using ::testing::ElementsAre;

// Assignment aside, a probe built around a caller's buffer keeps just the pointer, so the text
// must outlive the probe.
TEST(ExportedExceptionBase, DereferenceReturnsExactlyTheDerivedText) {
  std::vector<std::string> events;
  char text[] = "probe failure";
  // The null round shows that an absent text passes through as null.
  for (char* given : {text, static_cast<char*>(nullptr)}) {
    CProbeException probe(given, 1, &events);
    CGxBaseException& base = probe;
    // Both sides are char*, so EXPECT_EQ compares addresses, not characters: operator* must hand
    // back the very pointer it was given.
    EXPECT_EQ(*base, given);
  }
}

TEST(ExportedExceptionBase, AssignmentBetweenBasesMovesNothingAndReturnsTheTarget) {
  std::vector<std::string> events;
  char sourceText[] = "source";
  char targetText[] = "target";
  CProbeException source(sourceText, 1, &events);
  CProbeException target(targetText, 2, &events);
  CGxBaseException& sourceBase = source;
  CGxBaseException& targetBase = target;

  // The call goes through base references because CProbeException deletes its own assignment; the
  // derived fields stay as they were.
  CGxBaseException& result = (targetBase = sourceBase);

  EXPECT_EQ(&result, &targetBase);
  EXPECT_EQ(target.m_text, targetText);
  EXPECT_EQ(target.m_payload, 2);
  EXPECT_EQ(*targetBase, targetText);  // still dispatches to the target's own class
}

TEST(ExportedExceptionBase, CopyKeepsTheDerivedState) {
  std::vector<std::string> events;
  char text[] = "copied";
  CProbeException original(text, 5, &events);
  // Both probes append to the same vector when destroyed, so events is declared first and outlives
  // them.
  CProbeException copy(original);
  EXPECT_EQ(*static_cast<CGxBaseException&>(copy), text);
  EXPECT_EQ(copy.m_payload, 5);
}

TEST(ExportedExceptionBase, DeletingThroughTheBaseRunsTheDerivedDestructorFirst) {
  std::vector<std::string> events;
  char text[] = "owned";
  CGxBaseException* base = new CProbeException(text, 3, &events);
  delete base;  // the address sanitizer sees the whole object released
  // C++ runs the destructor's body, then the members' destructors, then the base's; an empty list
  // would mean the delete bypassed the derived part.
  EXPECT_THAT(events, ElementsAre("derived body", "derived member"));
}

TEST(ExportedExceptionBase, IsCaughtAsItsBaseAcrossModules) {
  std::vector<std::string> events;
  char text[] = "thrown";
  try {
    throw CProbeException(text, 4, &events);
  } catch (CGxBaseException& caught) {
    EXPECT_EQ(*caught, text);
  }
}

}  // namespace
