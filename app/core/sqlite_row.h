#pragma once

#include "core/json.h"

#include <QtCore/QStringList>

#include <vector>

class SqliteDatabase;
class SqliteStatement;

// Rows read as plain values, for code that handles rows whose columns it
// does not know in advance (copying rows between files, caching them).
namespace sqlite_row {

// The value of one column of the current row: integers, reals, text and
// NULL keep their kind; a blob becomes a JSON binary value.
Json columnValue(const SqliteStatement &statement, int column);
// The current row as an object from column name to value, in column order.
Json read(const SqliteStatement &statement);
// Every row the statement gives.
std::vector<Json> readAll(SqliteStatement &statement);

// Binds a value as it was read: null, booleans as 0 or 1, numbers, text and
// binary as a blob; arrays and objects bind as their compact JSON text.
void bind(SqliteStatement &statement, int index, const Json &value);

// The names of the table's columns in stored order; empty when there is no
// such table.
QStringList tableColumns(SqliteDatabase &db, const QString &table);

// The name as an SQL identifier in double quotes.
QString quoteIdentifier(const QString &name);

} // namespace sqlite_row
