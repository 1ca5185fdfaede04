/*
 * Answers the permission request at once with an empty list.
 */
#include "services/desktop/permission_service.h"

QCoro::Task<QStringList> PermissionService::requestAll()
{
    co_return QStringList();
}
