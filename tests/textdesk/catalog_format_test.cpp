/*
 * Feeds catalog text straight from memory to parse_catalog and compares the resulting id-to-text
 * map, or the reported line, with what is expected. Malformed input comes from the table shared
 * with the registry tests. The directive check is also called on its own, so its accepted set is
 * pinned apart from the parsing of lines.
 */
#include "textdesk/catalog_format.h"

#include "bad_catalogs.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using textdesk_format::is_valid_template;
using textdesk_format::parse_catalog;
using textdesk_format::Texts;
using textdesk_test::kBadCatalogs;
using textdesk_test::BadCatalog;

TEST(CatalogFormat, ParsesMessagesCommentsBlanksAndEscapes) {
  // Blanks around the marker and before an id are dropped, and so is a CR before the newline, but
  // trailing blanks of a text stay, as id 6 shows. Escapes are decoded here while "%%" stays
  // doubled.
  const std::string content =
      "\xEF\xBB\xBF"
      "# leading comment\n"
      "\n"
      "  textdesk-catalog 1  \r\n"
      "   # indented comment\n"
      "\t\n"
      "1 plain text\n"
      "-2\t\ttabs separate %s\n"
      "+3 signed plus\r\n"
      "  4 indented id\n"
      "5 esc\\n\\t\\\\ end\n"
      "6 # not a comment  \n"
      "2147483647 max\n"
      "-2147483648 min\n"
      "7 100%% %ld %F\n"
      "8 no newline at the end";
  Texts texts;
  const auto outcome = parse_catalog(content, texts);
  ASSERT_TRUE(outcome.ok) << "bad line " << outcome.bad_line;
  EXPECT_EQ(outcome.bad_line, 0u);
  const Texts expected = {
      {1, "plain text"},
      {-2, "tabs separate %s"},
      {3, "signed plus"},
      {4, "indented id"},
      {5, "esc\n\t\\ end"},
      {6, "# not a comment  "},
      {INT32_MAX, "max"},
      {INT32_MIN, "min"},
      {7, "100%% %ld %F"},
      {8, "no newline at the end"},
  };
  EXPECT_EQ(texts, expected);
}

TEST(CatalogFormat, MarkerOnlyIsAnEmptyCatalog) {
  // The old entry must vanish: a successful parse replaces the map and does not merge into it.
  Texts texts{{1, "stale"}};
  EXPECT_TRUE(parse_catalog("textdesk-catalog 1\n", texts).ok);
  EXPECT_TRUE(texts.empty());
}

TEST(CatalogFormat, RejectsMalformedFilesAtTheOffendingLine) {
  for (const BadCatalog& bad : kBadCatalogs) {
    SCOPED_TRACE(bad.why);
    Texts texts;
    const auto outcome = parse_catalog(bad.content, texts);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.bad_line, bad.bad_line);
  }
}

TEST(CatalogFormat, RejectsFilesOverTheSizeCap) {
  std::string content = "textdesk-catalog 1\n1 ";
  // The content exceeds the cap by the 21 bytes already there; it is otherwise a well-formed
  // message.
  content.append(textdesk_format::kMaxFileSize, 'x');
  Texts texts;
  EXPECT_FALSE(parse_catalog(content, texts).ok);
}

TEST(CatalogFormat, TemplateDirectives) {
  // Percent signs pair up from the left: "%%d" is an escaped percent and a plain d, while "%%%"
  // leaves one over and fails.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"plain", true},       {"%s", true},          {"%ld", true},
      {"%%", true},          {"%F", true},          {"a %s b %ld c %% d %F", true},
      {"%%d", true},         {"%%%s", true},        {"", true},
      {"%", false},          {"%d", false},         {"%l", false},
      {"%lu", false},        {"%5s", false},        {"%S", false},
      {"%f", false},         {"ok %s then %x", false}, {"%%%", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_template(c.text), c.valid);
  }
}

} // namespace

