/*
 * Holds the one out-of-line definition of the kernel interface's virtual destructor.
 */
#include "agent_kernel/agent_kernel.h"

AgentKernel::~AgentKernel() = default;
