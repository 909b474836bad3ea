// A module of its own that derives from the plug-in's exported exception
// base, as other modules linked against netwarp do.
#pragma once

#include <string>
#include <vector>

#include "frame/exceptions.h"

#define PROBE_API __attribute__((visibility("default")))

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
