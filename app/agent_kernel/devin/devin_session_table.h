#pragma once

#include "agent_kernel/acp/acp_session_table.h"
#include "agent_kernel/devin/devin_session_state.h"

using DevinSessionTable = AcpSessionTable<DevinSessionState>;
