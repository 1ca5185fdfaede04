/*
 * Lists the netsh commands that admit inbound TCP on a port from one subnet. The delete comes
 * first, since netsh would otherwise add another rule of the same name.
 */
#include "platform/exec_server_firewall.h"

std::vector<FirewallCommand> execServerFirewallCommands(int port)
{
    const std::string name = "name=Tovira Codex Exec Server Embedded";
    return {
        {"netsh.exe", {"advfirewall", "firewall", "delete", "rule", name}},
        {"netsh.exe",
         {"advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow", "protocol=TCP",
          "localport=" + std::to_string(port), "remoteip=172.29.0.0/16", "profile=any"}},
    };
}
