// A module of its own that derives from the plug-in's exported exception
// base, as other modules linked against netwarp do.
#pragma once

#include <string>
#include <vector>

#include "frame/exceptions.h"

#if defined(_WIN32)
#if defined(NETWARP_PROBE_BUILDING)
#define PROBE_API __declspec(dllexport)
#else
#define PROBE_API __declspec(dllimport)
#endif
#else
#define PROBE_API __attribute__((visibility("default")))
#endif

class PROBE_API CProbeException : public CGxBaseException {
 public:
  // `events` records the destruction of the derived part, in order.
  CProbeException(char* text, int payload, std::vector<std::string>* events);
  CProbeException(const CProbeException& other);
  CProbeException& operator=(const CProbeException&) = delete;
  ~CProbeException() override;

  char* GetText() override;

  char* m_text;
  int m_payload;
  std::vector<std::string>* m_events;

 private:
  // Destroyed after the destructor's body, still before the base part.
  struct Member {
    std::vector<std::string>* events;
    ~Member();
  } m_member;
};
