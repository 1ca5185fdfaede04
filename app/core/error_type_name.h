#pragma once

#include <QtCore/QString>

// The unqualified name of the type of the exception being handled
// ("SqliteError"); "Error" outside a handler. Only inside a catch block.
QString currentErrorTypeName();
