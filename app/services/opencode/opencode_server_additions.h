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

// The plugin's source.
QByteArray pluginSource();
// The configuration file's content.
QByteArray configContent();

// Writes both into the folder, each replaced in one step and left alone
// when it already holds the same bytes. FileSystemError on failure.
void writeTo(const QString &configDir);

} // namespace opencode_server_additions
