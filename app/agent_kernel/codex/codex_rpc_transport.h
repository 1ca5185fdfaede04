#pragma once

#include "agent_kernel/jsonrpc/json_rpc_line_stream.h"
#include "agent_kernel/jsonrpc/json_rpc_transport.h"

// The text lines of one output stream of the Codex app server, or the
// errors of that stream (such as malformed UTF-8).
using CodexRpcLineStream = JsonRpcLineStream;

// The line-delimited standard streams of one Codex app-server process.
using CodexRpcTransport = JsonRpcTransport;
