#pragma once

#include <string>
#include <vector>

// One helper program to run: the program and its arguments, never through a
// shell.
struct FirewallCommand {
    std::string program;
    std::vector<std::string> arguments;
};

// The commands that replace the inbound firewall rule of the Codex exec
// server ("Tovira Codex Exec Server Embedded": TCP on the port, only from
// the cloud's guest network 172.29.0.0/16) with one for this port, in order.
// The rule is in place when the last one succeeds; the ones before it may
// fail (a rule that is not there cannot be deleted). None where this
// system's firewall is not managed, so no rule is ever confirmed there.
std::vector<FirewallCommand> execServerFirewallCommands(int port);
