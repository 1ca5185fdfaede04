#include "platform/file_manager.h"

#include "platform/executable_file_rules.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

bool opensAsProgram(const std::string &path)
{
    return isWindowsExecutableName(QString::fromStdString(path), qEnvironmentVariable("PATHEXT"));
}

std::optional<ProgramInvocation> fileRevealProgram(const std::string &path)
{
    return ProgramInvocation{"explorer.exe", {"/select," + path}};
}
