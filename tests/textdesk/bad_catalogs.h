// Malformed catalogs, each with the line the parser must stop at. The
// parser tests check the line; the registry tests write each one to a file
// and expect TEXTDESK_E_MALFORMED.
#ifndef TEXTDESK_TEST_BAD_CATALOGS_H
#define TEXTDESK_TEST_BAD_CATALOGS_H

#include <cstddef>
#include <string>

namespace textdesk_test {

// `bad_line` counts from 1, and comments and blank lines count too. `content` is a std::string
// because one entry holds a NUL byte, where a C string would end.
struct BadCatalog {
  const char* why;
  std::string content;
  size_t bad_line;
};

// With no marker at all, the fault lies one past the last newline: "# a\n\n# b\n" has three lines
// and gives 4, the empty file gives 1. Ids compare as numbers, so "+1" duplicates "1". The NUL
// entry passes its length, 19 bytes of marker line plus 6 of message, because the constructor
// would otherwise stop at the NUL.
inline const BadCatalog kBadCatalogs[] = {
    {"empty file", "", 1},
    {"comments only", "# a\n\n# b\n", 4},
    {"other version", "textdesk-catalog 2\n1 x\n", 1},
    {"marker with extra words", "textdesk-catalog 1 beta\n", 1},
    {"message before marker", "# c\n1 text\ntextdesk-catalog 1\n", 2},
    {"duplicate id", "textdesk-catalog 1\n1 a\n2 b\n+1 c\n", 4},
    {"letters in id", "textdesk-catalog 1\n12a text\n", 2},
    {"word as id", "textdesk-catalog 1\n1 ok\nabc text\n", 3},
    {"sign only", "textdesk-catalog 1\n- text\n", 2},
    {"double sign", "textdesk-catalog 1\n--5 text\n", 2},
    {"above int32", "textdesk-catalog 1\n2147483648 text\n", 2},
    {"below int32", "textdesk-catalog 1\n-2147483649 text\n", 2},
    {"huge id", "textdesk-catalog 1\n99999999999999999999999 text\n", 2},
    {"id without text", "textdesk-catalog 1\n1 a\n5\n", 3},
    {"id and blanks only", "textdesk-catalog 1\n5 \t \r\n", 2},
    {"second marker", "textdesk-catalog 1\ntextdesk-catalog 1\n", 2},
    {"unknown escape", "textdesk-catalog 1\n1 a\\qb\n", 2},
    {"trailing backslash", "textdesk-catalog 1\n1 ab\\\n", 2},
    {"printf directive", "textdesk-catalog 1\n1 %d\n", 2},
    {"width in directive", "textdesk-catalog 1\n1 %5s\n", 2},
    {"lone percent at end", "textdesk-catalog 1\n1 100%\n", 2},
    {"%l without d", "textdesk-catalog 1\n1 %lx\n", 2},
    {"NUL in text", std::string("textdesk-catalog 1\n1 a\0b\n", 25), 2},
};

} // namespace textdesk_test

#endif // TEXTDESK_TEST_BAD_CATALOGS_H
