// Exception classes of the plug-in. CGxBaseException is exported for other
// modules to derive from; CWanEmulationException is what the per-thread start
// accepts, thrown as a pointer, from the services it calls.
#ifndef NETWARP_EXCEPTIONS_H
#define NETWARP_EXCEPTIONS_H

#include <cstdint>

#include "netwarp_abi.h"

// An exception that carries a text. Stateless: an object's only state is its
// dynamic type, so copying or assigning the base part moves nothing.
class NW_PLUGIN_API CGxBaseException {
 public:
  CGxBaseException();
  CGxBaseException(const CGxBaseException& other);
  virtual ~CGxBaseException();
  CGxBaseException& operator=(const CGxBaseException& other);

  // The text of the most derived class, exactly as its GetText gives it
  // (null included).
  char* operator*();

  virtual char* GetText() = 0;
};

// Thrown as `new CWanEmulationException(code)` by a service that the
// per-thread start calls; the start returns `m_resultCode`. The catcher does
// not release the object: the thrower keeps ownership.
class CWanEmulationException : public CGxBaseException {
 public:
  explicit CWanEmulationException(std::int32_t resultCode) noexcept
      : m_resultCode(resultCode) {}
  // Inline, so that a module of the host's can make and throw one without
  // the plug-in exporting anything of this class.
  char* GetText() override {
    static char text[] = "WAN emulation failure";
    return text;
  }

  std::int32_t m_resultCode;
};

#endif  // NETWARP_EXCEPTIONS_H
