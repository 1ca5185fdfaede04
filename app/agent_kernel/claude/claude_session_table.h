#pragma once

#include "agent_kernel/acp/acp_session_table.h"
#include "agent_kernel/claude/claude_session_state.h"

using ClaudeSessionTable = AcpSessionTable<ClaudeSessionState>;
