#pragma once

#include <QtCore/QString>

#include <exception>
#include <typeinfo>

// The demangled, qualified name of a type ("account_sync::SyncApplyError").
QString demangledTypeName(const std::type_info &type);
// The qualified name of the failure's type; "unknown" for one that is not a
// std::exception.
QString failureTypeName(const std::exception_ptr &failure);
// The unqualified name of the type of the exception being handled
// ("SqliteError"); "Error" outside a handler. Only inside a catch block.
QString currentErrorTypeName();
