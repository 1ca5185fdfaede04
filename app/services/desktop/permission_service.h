#pragma once

#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

// The start-up request for platform permissions. The desktop needs none.
class PermissionService {
public:
    // The permissions asked for: none on the desktop, and nothing is asked.
    static QCoro::Task<QStringList> requestAll();
};
