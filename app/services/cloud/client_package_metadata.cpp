#include "services/cloud/client_package_metadata.h"

#include <QtCore/QCoreApplication>

#ifndef TOVIRA_BUILD_NUMBER
#define TOVIRA_BUILD_NUMBER ""
#endif

ClientPackageMetadata ClientPackageMetadata::current()
{
    return {QCoreApplication::applicationVersion(), QStringLiteral(TOVIRA_BUILD_NUMBER)};
}
