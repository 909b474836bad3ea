// Loads one DLL by its full path with the LoadLibraryExW flags given, the
// way a host program in another folder would, and exits with the error
// code of a failed load (0 when it loaded).
//   load_plugin.exe <dll path> <flags, decimal>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <shellapi.h>

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr || count != 3) return 1000;
  const DWORD flags = static_cast<DWORD>(std::wcstoul(args[2], nullptr, 10));
  const HMODULE module = ::LoadLibraryExW(args[1], nullptr, flags);
  const DWORD error = module == nullptr ? ::GetLastError() : 0;
  if (module != nullptr && ::GetProcAddress(module, "wan_emulation_configure") == nullptr) return 1001;
  std::printf("LoadLibraryExW flags 0x%lx: error %lu\n", static_cast<unsigned long>(flags),
              static_cast<unsigned long>(error));
  return static_cast<int>(error);
}
