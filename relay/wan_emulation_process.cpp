// Placeholder until the controller lands; replaced by its real implementation.
#include "relay/wan_emulation_process.h"
extern "C" void NW_CALL cbLaunchStatus(std::int32_t, void*) {}
CWanEmulationProcess::CWanEmulationProcess() : m_state(WAN_PROCESS_DOWN), m_launchHandle{}, m_launchTrigger(nullptr) {}
CWanEmulationProcess::~CWanEmulationProcess() = default;
std::int32_t CWanEmulationProcess::Launch() { return -1; }
void CWanEmulationProcess::Kill() {}
void CWanEmulationProcess::OnLaunchStatus(std::int32_t) {}
