#pragma once

#include "agent_kernel/jsonrpc/json_rpc_server_request.h"

// A request from the Codex app server to the client, answered with
// CodexRpcClient::respond.
using CodexRpcServerRequest = JsonRpcServerRequest;
