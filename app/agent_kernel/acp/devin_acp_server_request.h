#pragma once

#include "agent_kernel/jsonrpc/json_rpc_server_request.h"

// A request from an ACP agent to the client (such as
// "session/request_permission"), answered with DevinAcpClient::respond or
// DevinAcpClient::respondError under its id, unchanged.
using DevinAcpServerRequest = JsonRpcServerRequest;
