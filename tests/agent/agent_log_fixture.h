// The fixture of the tests that call the agent's functions directly: the agent's traces reach the
// capture through its own log implementation, and no fault injected by a test outlives it.
#pragma once

#include "LibLogger.h"
#include "agent_support.h"
#include "kivoagfw_host.h"
#include "kivoapi_host.h"
#include "webspheremqlog.h"
#include "winplat/testing.h"

class AgentLogFixture : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    g_KLibLogger.SetLogImpl(&g_WebsphereMQLog);
    g_KLibLogger.StartThreadLog();
  }
  void TearDown() override {
    g_KLibLogger.EndThreadLog();
    winplat::testing::ClearFaults();
    kivoagfw::testing::ClearFaults();
    kivoapi::ClearFaults();
    CaptureFixture::TearDown();
  }
};
