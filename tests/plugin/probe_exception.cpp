/*
 * Gives the probe a destructor body and a member destructor that each append a line to the
 * caller's vector, so that a test can read back the order of destruction.
 */
#include "probe_exception.h"

CProbeException::CProbeException(char* text, int payload, std::vector<std::string>* events)
    : m_text(text), m_payload(payload), m_events(events), m_member{events} {}

CProbeException::CProbeException(const CProbeException& other)
    : CGxBaseException(other),
      m_text(other.m_text),
      m_payload(other.m_payload),
      m_events(other.m_events),
      m_member{other.m_events} {}

CProbeException::~CProbeException() { m_events->push_back("derived body"); }

CProbeException::Member::~Member() { events->push_back("derived member"); }

char* CProbeException::GetText() { return m_text; }
