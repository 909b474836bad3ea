// UTF-8 to and from Windows' UTF-16: the program keeps every path and
// argument in UTF-8 and hands Windows wide strings, so nothing passes
// through the ANSI code page.
#pragma once

#include <string>

namespace nwemu::os {

std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

}  // namespace nwemu::os
