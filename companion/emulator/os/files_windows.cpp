// Files and the program's own folder on Windows, through the wide-character
// calls: GetModuleFileNameA and the C library's narrow fopen would pass the
// path through the ANSI code page, where a folder name outside it is lost.
#include "emulator/os/files.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "emulator/configuration.h"
#include "emulator/os/wide.h"

namespace nwemu {
namespace os {
namespace {

std::string Reason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = n > 0 && text != nullptr ? std::wstring(text, n) : L"error " + std::to_wstring(code);
  if (text != nullptr) ::LocalFree(text);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.')) wide.pop_back();
  return Narrow(wide);
}

}  // namespace

bool ReadRegularFile(const std::string& path, std::size_t limit, std::string* text, std::string* error) {
  const HANDLE file = ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = path + ": cannot open: " + Reason(::GetLastError());
    return false;
  }
  LARGE_INTEGER size{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileSizeEx(file, &size) ||
      (::GetFileAttributesW(Widen(path).c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(file);
    *error = path + ": not a regular file";
    return false;
  }
  if (static_cast<unsigned long long>(size.QuadPart) > limit) {
    ::CloseHandle(file);
    *error = path + ": larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  text->resize(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < text->size()) {
    DWORD n = 0;
    if (!::ReadFile(file, text->data() + done, static_cast<DWORD>(text->size() - done), &n, nullptr) || n == 0) break;
    done += n;
  }
  ::CloseHandle(file);
  text->resize(done);
  return true;
}

bool IsRegularFile(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::FILE* OpenForWriting(const std::string& path, std::string* why) {
  // "N": not inherited by the processes the program might start.
  std::FILE* file = ::_wfopen(Widen(path).c_str(), L"wN");
  if (file == nullptr) {
    *why = std::strerror(errno);
    return nullptr;
  }
  // A device (NUL, CON, a pipe) is not a file the lines can be kept in.
  if (::GetFileType(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)))) != FILE_TYPE_DISK) {
    std::fclose(file);
    *why = "not a regular file";
    return nullptr;
  }
  return file;
}

}  // namespace os

std::string ProgramDir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return ".";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);  // truncated: a longer path than MAX_PATH
  }
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? "." : os::Narrow(path.substr(0, slash));
}

}  // namespace nwemu
