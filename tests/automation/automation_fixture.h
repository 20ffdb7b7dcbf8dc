#pragma once
// The server end of the automation tests. Today it is the scripted control peer of tests/sim,
// which answers as the control server's command table says and records the lines it got; the
// tests only use Host(), Port(), SentLines() and the peer's script hooks, so a fixture that runs
// the real server with test devices can take its place.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "automation/include/oravlen.hpp"
#include "tests/sim/control/control_peer.h"

std::string U8(const char8_t* s);

class AutomationTest : public ::testing::Test {
protected:
    std::string Host() const { return "127.0.0.1"; }
    int Port() const { return peer.Port(); }
    std::vector<std::string> SentLines() const { return peer.Lines(); }
    // A fresh object already pointed at the server end.
    ravlen::Ravlen Connected();

    sim::ControlPeer peer;
};
