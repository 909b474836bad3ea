// Files and folders of the Windows tests, by wide-character path: the
// folder of the running test program, fresh temporary folders, UTF-8 and
// UTF-16 conversions.
#pragma once

#include <string>

namespace nwtest {

// The folder of the running test program, with no trailing separator.
std::wstring ProgramFolder();
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);
// A fresh, empty folder under the system's temporary folder; `name` is its
// last part (removed first if a run before left it behind).
std::wstring FreshFolder(const std::wstring& name);
void WriteTextFile(const std::wstring& path, const std::string& text);
void RemoveTree(const std::wstring& folder);

}  // namespace nwtest
