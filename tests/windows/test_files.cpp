// Files and folders of the Windows tests.
#include "test_files.h"

#include <windows.h>

namespace nwtest {

// The buffer holds the longest path Windows supports, so deep folders aren't truncated. The
// returned length leaves out the terminator, and resize drops the unused rest.
std::wstring ProgramFolder() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring Widen(const std::string& text) {
  // The conversion call rejects a length of zero, so empty text returns early.
  if (text.empty()) return {};
  // The first call only measures. Passing an explicit length keeps the terminator out of the
  // count, so the string gets its exact size.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Works depth first, because RemoveDirectoryW only removes an empty folder. A missing folder is no
// error: the search finds nothing and the final removal simply fails.
void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW entry{};
  const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      // Without this skip the recursion would re-enter the same folder or climb into its parent.
      // The continue still advances the search, since it jumps to the loop's condition.
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveTree(path);
      } else {
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(folder.c_str());
}

std::wstring FreshFolder(const std::wstring& name) {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  // GetTempPathW's result ends with a backslash, so the name is appended directly.
  std::wstring folder = std::wstring(temp, n) + name;
  RemoveTree(folder);
  ::CreateDirectoryW(folder.c_str(), nullptr);
  return folder;
}

void WriteTextFile(const std::wstring& path, const std::string& text) {
  // Replaces an existing file. The bytes are written as given, with no newline translation; if the
  // file can't be opened, the call returns silently.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace nwtest
