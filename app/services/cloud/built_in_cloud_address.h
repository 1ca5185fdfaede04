#pragma once

#include <QtCore/QString>

// The cloud address this program was built for, as the build gave it.
QString builtInCloudAddress();
