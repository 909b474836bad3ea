// textdesk - the process-wide registry of message catalogs.
//
// Catalogs are parsed once, when first added, and kept in memory in the order
// they were first registered. A shared_mutex lets look-ups run side by side;
// adding and removing take it exclusively, but a file is read and parsed
// before the lock is taken so a slow disk never stalls look-ups.
#include "textdesk/textdesk.h"

#include "textdesk/catalog_format.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

struct Catalog {
  std::string key; // the normalised path
  uint64_t references = 0;
  textdesk_format::Texts texts;
};

struct Registry {
  std::shared_mutex mutex;
  // unique_ptr: the texts are not moved when another catalog comes or goes.
  std::vector<std::unique_ptr<Catalog>> catalogs;

  Catalog* find_locked(const std::string& key) {
    for (const auto& catalog : catalogs) {
      if (catalog->key == key) {
        return catalog.get();
      }
    }
    return nullptr;
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// The plug-in writes "<data dir>\<name>" on every system. '\' is a separator
// on Windows anyway, and '/' works there too, so both become '/': the file
// opens everywhere and both spellings count as one registration.
std::string normalise(const char* path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

int32_t open_error() {
  return (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG)
             ? TEXTDESK_E_NOT_FOUND
             : TEXTDESK_E_UNREADABLE;
}

#ifndef _WIN32
// Opened without blocking and taken only when it is a regular file: a FIFO
// or a device in its place would otherwise block the open, or the reads, for
// ever.
std::FILE* open_regular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    ::close(fd);
  }
  return file;
}
#endif

int32_t read_file(const std::string& path, std::string& content) {
  errno = 0;
#ifdef _WIN32
  std::FILE* file = std::fopen(path.c_str(), "rb");
#else
  std::FILE* file = open_regular(path);
#endif
  if (file == nullptr) {
    return open_error();
  }
  char chunk[8192];
  int32_t result = TEXTDESK_OK;
  for (;;) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file);
    content.append(chunk, got);
    if (content.size() > textdesk_format::kMaxFileSize) {
      result = TEXTDESK_E_MALFORMED;
      break;
    }
    if (got < sizeof chunk) {
      // A directory opens on Linux and fails on the first read (EISDIR).
      if (std::ferror(file) != 0) {
        result = TEXTDESK_E_UNREADABLE;
      }
      break;
    }
  }
  std::fclose(file);
  return result;
}

} // namespace

extern "C" {

TEXTDESK_API int32_t TEXTDESK_CALL AddResourceFile(const char* path) {
  if (path == nullptr || *path == '\0') {
    return TEXTDESK_E_INVALID_ARGUMENT;
  }
  Registry& reg = registry();
  std::string key = normalise(path);
  {
    std::unique_lock lock(reg.mutex);
    if (Catalog* existing = reg.find_locked(key)) {
      ++existing->references;
      return TEXTDESK_OK;
    }
  }

  std::string content;
  if (const int32_t read = read_file(key, content); read != TEXTDESK_OK) {
    return read;
  }
  auto catalog = std::make_unique<Catalog>();
  if (!textdesk_format::parse_catalog(content, catalog->texts).ok) {
    return TEXTDESK_E_MALFORMED;
  }

  std::unique_lock lock(reg.mutex);
  // Another thread may have added the same path while this one parsed.
  if (Catalog* existing = reg.find_locked(key)) {
    ++existing->references;
    return TEXTDESK_OK;
  }
  catalog->key = std::move(key);
  catalog->references = 1;
  reg.catalogs.push_back(std::move(catalog));
  return TEXTDESK_OK;
}

TEXTDESK_API int32_t TEXTDESK_CALL RemoveResourceFile(const char* path) {
  if (path == nullptr || *path == '\0') {
    return TEXTDESK_E_INVALID_ARGUMENT;
  }
  Registry& reg = registry();
  const std::string key = normalise(path);
  std::unique_ptr<Catalog> dropped; // freed after the lock is released
  std::unique_lock lock(reg.mutex);
  const auto it = std::find_if(reg.catalogs.begin(), reg.catalogs.end(),
                               [&](const auto& c) { return c->key == key; });
  if (it == reg.catalogs.end()) {
    return TEXTDESK_E_NOT_ADDED;
  }
  if (--(*it)->references == 0) {
    dropped = std::move(*it);
    reg.catalogs.erase(it);
  }
  return TEXTDESK_OK;
}

TEXTDESK_API int32_t TEXTDESK_CALL textdesk_find_text(int32_t message_id,
                                                      char* buffer,
                                                      size_t capacity) {
  if (buffer == nullptr) {
    return TEXTDESK_E_INVALID_ARGUMENT;
  }
  Registry& reg = registry();
  std::shared_lock lock(reg.mutex);
  for (const auto& catalog : reg.catalogs) {
    const auto found = catalog->texts.find(message_id);
    if (found == catalog->texts.end()) {
      continue;
    }
    const std::string& text = found->second;
    if (capacity == 0) {
      return TEXTDESK_E_TRUNCATED;
    }
    const size_t copied = std::min(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
    // The file size cap keeps every text far below INT32_MAX.
    return copied == text.size() ? static_cast<int32_t>(text.size()) : TEXTDESK_E_TRUNCATED;
  }
  return TEXTDESK_E_NOT_FOUND;
}

} // extern "C"
