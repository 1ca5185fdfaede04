#pragma once

#include "agent_kernel/jsonrpc/json_rpc_notification.h"

// A notification from the Codex app server.
using CodexRpcNotification = JsonRpcNotification;
