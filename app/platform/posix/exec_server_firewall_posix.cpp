/*
 * Gives an empty command list, whatever the argument.
 */
#include "platform/exec_server_firewall.h"

std::vector<FirewallCommand> execServerFirewallCommands(int)
{
    return {};
}
