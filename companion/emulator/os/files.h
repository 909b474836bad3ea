// The files the program reads and writes, by UTF-8 path on every system
// (Windows opens them through its wide-character calls, so a folder name
// outside the ANSI code page works too).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace nwemu::os {

// Reads a regular file of at most `limit` bytes; a FIFO or device is refused
// rather than waited on. On failure `error` holds one line naming the path.
bool ReadRegularFile(const std::string& path, std::size_t limit, std::string* text, std::string* error);

// Whether `path` names a regular file (not a folder, FIFO or device).
bool IsRegularFile(const std::string& path);

// Opens a regular file `path` for writing from its start, not inherited by
// child processes; null, with the reason in `why`, when it cannot. A FIFO or
// a device is refused: it could block the program's one thread or swallow
// the lines (/dev/full fails every write).
std::FILE* OpenForWriting(const std::string& path, std::string* why);

}  // namespace nwemu::os
