#pragma once

#include "agent_kernel/jsonrpc/json_rpc_notification.h"

// A notification from an ACP agent (a message with a method and no id), such
// as "session/update".
using DevinAcpNotification = JsonRpcNotification;
