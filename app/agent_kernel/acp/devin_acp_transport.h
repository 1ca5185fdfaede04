#pragma once

#include "agent_kernel/jsonrpc/json_rpc_line_stream.h"
#include "agent_kernel/jsonrpc/json_rpc_transport.h"

// The text lines of one output stream of an ACP agent, or the errors of that
// stream (such as malformed UTF-8).
using DevinAcpLineStream = JsonRpcLineStream;

// The line-delimited standard streams of one ACP agent process (Devin,
// Claude Code or Antigravity), which DevinAcpClient speaks over.
// ProcessDevinAcpTransport is the one over a real process.
using DevinAcpTransport = JsonRpcTransport;
