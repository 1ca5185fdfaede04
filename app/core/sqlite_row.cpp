/*
 * Carries rows between SQLite statements and JSON values. Reading goes from readAll, which steps
 * the statement, through read to columnValue, which chooses by the type SQLite reports for that
 * value; bind goes the other way and chooses by JSON type. No state is kept here, so position and
 * bindings stay in the caller's statement.
 */
#include "core/sqlite_row.h"

#include "core/sqlite_database.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdint>
#include <limits>

namespace sqlite_row {

Json columnValue(const SqliteStatement &statement, int column)
{
    // Asked before any column getter runs, because SQLite leaves the type undefined after a getter
    // has converted the value.
    sqlite3_stmt *handle = statement.handle();
    switch (sqlite3_column_type(handle, column)) {
    case SQLITE_INTEGER:
        return Json(static_cast<std::int64_t>(statement.columnInt64(column)));
    case SQLITE_FLOAT:
        return Json(statement.columnDouble(column));
    case SQLITE_TEXT:
        return json::fromString(statement.columnText(column));
    case SQLITE_BLOB: {
        const QByteArray bytes = statement.columnBlob(column);
        return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    default:
        return Json(nullptr);
    }
}

Json read(const SqliteStatement &statement)
{
    Json row = Json::object();
    const int count = statement.columnCount();
    // Columns with the same name share one key and the last wins: SELECT 1 AS n, 2 AS n gives n =
    // 2.
    for (int column = 0; column < count; ++column)
        row[statement.columnName(column).toStdString()] = columnValue(statement, column);
    return row;
}

std::vector<Json> readAll(SqliteStatement &statement)
{
    std::vector<Json> rows;
    // Steps before the first read, so a row the caller has already stepped to is not included.
    while (statement.step())
        rows.push_back(read(statement));
    return rows;
}

void bind(SqliteStatement &statement, int index, const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        statement.bind(index, nullptr);
        break;
    case Json::value_t::boolean:
        statement.bind(index, value.get<bool>());
        break;
    case Json::value_t::number_integer:
        statement.bind(index, value.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned: {
        // The parser stores plain non-negative numbers such as 5 as unsigned, so they must still
        // bind as integers; 9223372036854775808 is the first to become a real.
        const auto number = value.get<std::uint64_t>();
        // Beyond the signed range SQLite keeps the nearest real, as it does
        // for such a literal.
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            statement.bind(index, double(number));
        else
            statement.bind(index, static_cast<std::int64_t>(number));
        break;
    }
    case Json::value_t::number_float:
        statement.bind(index, value.get<double>());
        break;
    case Json::value_t::string:
        statement.bind(index, json::asString(value).value_or(QString()));
        break;
    case Json::value_t::binary: {
        const auto &bytes = value.get_binary();
        // An empty value may give a null QByteArray here, which still binds as an empty blob, not
        // NULL.
        statement.bind(index, QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())));
        break;
    }
    case Json::value_t::array:
    case Json::value_t::object:
        // Nothing marks this text as JSON, so columnValue later treats it like other text.
        statement.bind(index, json::dumpText(value));
        break;
    }
}

QStringList tableColumns(SqliteDatabase &db, const QString &table)
{
    QStringList names;
    SqliteStatement info = db.prepare(QStringLiteral("PRAGMA table_info(") + quoteIdentifier(table) + QStringLiteral(")"));
    // Result columns count from 0, unlike bind indexes; column 0 is the column's number.
    const int nameColumn = 1;
    while (info.step()) {
        const QString name = info.columnText(nameColumn);
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

QString quoteIdentifier(const QString &name)
{
    QString escaped = name;
    // Doubled before the outer quotes are added, or those would be doubled too: a"b becomes
    // "a""b".
    escaped.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

} // namespace sqlite_row
