/*
 * Completes with an empty list and asks for no permission.
 */
#include "services/permission_service.h"

QCoro::Task<QStringList> PermissionService::requestAll()
{
    co_return QStringList();
}
