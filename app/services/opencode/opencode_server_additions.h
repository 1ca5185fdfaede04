#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

// Tovira's additions to the stock OpenCode server, as files of the server's
// configuration folder ($OPENCODE_CONFIG_DIR): the plugin with the tools
// `kelvra_send_file`, `kelvra_speak` and `kelvra_propose_project_binding`
// (plugins/kelvra_tools.js, shipped inside the program), and the
// configuration that offers the speak tool only to a prompt that asks for it
// (opencode.json).
namespace opencode_server_additions {

inline constexpr char kPluginFile[] = "plugins/kelvra_tools.js";
inline constexpr char kConfigFile[] = "opencode.json";
// On every start the server installs its plugin package into each
// configuration folder from the package registry unless the folder has a
// package folder and a lock file that lists the package. Our plugin needs
// none of it, and the install costs the first session its time (much of it
// when the registry is slow or out of reach): the folder is given both.
inline constexpr char kPackagesFolder[] = "node_modules";
inline constexpr char kLockFile[] = "package-lock.json";

// The plugin's source.
QByteArray pluginSource();
// The configuration file's content.
QByteArray configContent();
// The lock file's content: the plugin package counts as installed.
QByteArray lockContent();

// Writes the plugin, the configuration, the lock file and the package
// folder into the folder, each file replaced in one step and left alone
// when it already holds the same bytes. FileSystemError on failure.
void writeTo(const QString &configDir);

} // namespace opencode_server_additions
