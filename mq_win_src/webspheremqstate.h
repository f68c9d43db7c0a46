// The states in which the agent reports a queue manager and the resource type's four timeouts:
// what the operations, the process identification and the agent's shell share.
#pragma once

// States of a queue manager as the operations report them.
const int MQ_STATE_ONLINE = 110;
const int MQ_STATE_PARTIAL = 105;  // some but not all of its processes run
const int MQ_STATE_OFFLINE = 100;
const int MQ_STATE_UNKNOWN = 99;

// The current timeouts of the resource type, in seconds (300, 300, 60 and 120 until the cluster
// gives its values).
int GetOnlineTimeout();
int GetOfflineTimeout();
int GetMonitorTimeout();
int GetCleanTimeout();

// Store a timeout read from the cluster or changed by it. Operations read them at the same time:
// each is one 32-bit value, stored and loaded whole.
void SetOnlineTimeout(int seconds);
void SetOfflineTimeout(int seconds);
void SetMonitorTimeout(int seconds);
void SetCleanTimeout(int seconds);
