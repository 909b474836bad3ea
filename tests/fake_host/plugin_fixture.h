// A test fixture that gives each test a fresh fake host and a plug-in in the
// state it has right after loading, and fails a test whose fake host saw a
// breach of the host's contract.
#pragma once

#include <gtest/gtest.h>

#include "fake_host.h"
#include "frame/extension_entry.h"
#include "plugin_state.h"

namespace fakehost {

class PluginTest : public ::testing::Test {
 protected:
  PluginTest() { ResetPluginState(); }
  ~PluginTest() override { ResetPluginState(); }

  void TearDown() override {
    host.drainStatuses();
    for (const std::string& violation : host.violations()) ADD_FAILURE() << violation;
  }

  // configure, then init, as a host starts the plug-in.
  const ExtensionDescriptor* Start() {
    const ExtensionDescriptor* descriptor =
        wan_emulation_configure(host.instance(), host.table());
    descriptor->init();
    return descriptor;
  }

  FakeHost host;
};

}  // namespace fakehost
