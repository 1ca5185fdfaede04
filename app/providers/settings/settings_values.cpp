/*
 * Turns raw settings data into what the pages show: JSON numbers, credit amounts, transactions,
 * byte sizes, times and failures. Transaction values pass through the lenient integer reader
 * first, then the credit and time formatters. Results that need translating carry a key and
 * placeholder values, while sizes, short times and failure texts are finished strings. The
 * functions share no mutable state, so they can be called in any order.
 */
#include "providers/settings/settings_values.h"

#include "core/date_time.h"
#include "core/errors.h"
#include "core/json_object.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <typeinfo>

// Reads an integer from a loosely typed value, with 0 for anything null or unreadable, so callers
// cannot tell a real 0 from a bad value.
qint64 asSettingsInt(const Json *value)
{
    if (!value || value->is_null())
        return 0;
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_number_float()) {
        const double number = value->get<double>();
        // The bound sits just under the qint64 limit of about 9.22e18, since casting a double
        // beyond the range is undefined. Within it the fraction is dropped toward zero: 12.9 gives
        // 12 and -12.9 gives -12.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18)
            return 0;
        return static_cast<qint64>(std::trunc(number));
    }
    bool parsed = false;
    // The whole trimmed text must be a decimal integer, so "12.5" fails to parse and gives 0.
    const qint64 result = json::asTextForm(*value).value_or(QString()).trimmed().toLongLong(&parsed, 10);
    return parsed ? result : 0;
}

namespace {

QString creditNumber(qint64 micro)
{
    // One credit is 1000000 micro. Whole amounts show no decimals, so 2000000 gives "2" and
    // 2500000 gives "2.50".
    if (micro % 1000000 == 0)
        return QString::number(micro / 1000000);
    return QString::number(static_cast<double>(micro) / 1000000.0, 'f', 2);
}

} // namespace

SettingsText creditLabel(std::optional<qint64> micro)
{
    // An unknown amount shows dashes, which keeps it apart from a known zero, shown as "0".
    if (!micro)
        return QStringLiteral("--");
    return {QStringLiteral("{amount} 积分"), {{QStringLiteral("amount"), creditNumber(*micro)}}};
}

QString transactionTitle(const JsonObject &transaction)
{
    const QString description = json::textForm(transaction.json(), "desc").trimmed();
    if (!description.isEmpty())
        return description;
    // Upper-casing makes the comparison ignore case; a type not listed below is shown in that
    // upper-case form.
    const QString type = json::textForm(transaction.json(), "type").toUpper();
    if (type == QLatin1String("RECHARGE"))
        return QStringLiteral("兑换到账");
    if (type == QLatin1String("REFUND"))
        return QStringLiteral("退回");
    if (type == QLatin1String("CHARGE"))
        return QStringLiteral("使用");
    if (!type.isEmpty())
        return type;
    return QStringLiteral("积分变动");
}

SettingsText transactionValue(const JsonObject &transaction)
{
    const QString amount = creditNumber(asSettingsInt(transaction.value("amount")));
    const qint64 createdAt = asSettingsInt(transaction.value("created_at"));
    // Zero also stands for an unreadable time, so the time part is left out rather than showing
    // 1970.
    if (createdAt <= 0)
        return {QStringLiteral("{amount} 积分"), {{QStringLiteral("amount"), amount}}};
    // created_at counts seconds, hence the factor of 1000 for the milliseconds call.
    return {QStringLiteral("{amount} 积分 · {time}"),
            {{QStringLiteral("amount"), amount},
             {QStringLiteral("time"), settingsShortTime(DateTime::fromMillisecondsSinceEpoch(createdAt * 1000))}}};
}

QString settingsShortTime(const DateTime &time)
{
    const DateTime::Fields fields = time.toLocal().fields();
    return QStringLiteral("%1-%2 %3:%4")
        .arg(fields.month, 2, 10, QLatin1Char('0'))
        .arg(fields.day, 2, 10, QLatin1Char('0'))
        .arg(fields.hour, 2, 10, QLatin1Char('0'))
        .arg(fields.minute, 2, 10, QLatin1Char('0'));
}

QString formatCloudBytes(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // The unit index stops at 3, so sizes past 1024 TB stay in TB.
    while (value >= 1024 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    // Small values get two decimals and values from 10 up get one: 1536 bytes gives "1.50 KB" and
    // 10240 gives "10.0 KB".
    return QString::number(value, 'f', value >= 10 ? 1 : 2) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString formatAttachmentSize(qint64 bytes)
{
    constexpr double kib = 1024.0;
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1024 * 1024)
        return QString::number(bytes / kib, 'f', 1) + QStringLiteral(" KB");
    if (bytes < 1024LL * 1024 * 1024)
        return QString::number(bytes / (kib * kib), 'f', 1) + QStringLiteral(" MB");
    return QString::number(bytes / (kib * kib * kib), 'f', 1) + QStringLiteral(" GB");
}

SettingsText formatDeviceTime(const QString &lastSeen, const DateTime &now)
{
    if (lastSeen.trimmed().isEmpty())
        return QStringLiteral("从未在线");
    const std::optional<DateTime> seen = DateTime::parse(lastSeen.trimmed());
    // Text that is not a readable time is shown as it came.
    if (!seen)
        return lastSeen;
    const qint64 seconds = now.microsecondsSinceEpoch() / 1000000 - seen->microsecondsSinceEpoch() / 1000000;
    // A device time ahead of now gives a negative difference and also lands here. Later steps
    // divide downward, so 7199 seconds reads as 1 hour.
    if (seconds < 60)
        return QStringLiteral("刚刚在线");
    if (seconds < 3600)
        return {QStringLiteral("{count} 分钟前"), {{QStringLiteral("count"), seconds / 60}}};
    if (seconds < 86400)
        return {QStringLiteral("{count} 小时前"), {{QStringLiteral("count"), seconds / 3600}}};
    return settingsShortTime(*seen);
}

QString settingsFullFailureText(const std::exception_ptr &failure)
{
    // Rethrowing is the way to reach the type behind the pointer, which must not be null.
    try {
        std::rethrow_exception(failure);
    } catch (const AppError &error) {
        // A plain application failure reads as the runtime's generic
        // exception; the typed ones keep their own prefixes.
        if (typeid(error) == typeid(AppError))
            return QStringLiteral("Exception: ") + error.message();
        return errorTextForm(std::current_exception());
    } catch (...) {
        return errorTextForm(std::current_exception());
    }
}

QString settingsFailureText(const std::exception_ptr &failure)
{
    QString text = settingsFullFailureText(failure);
    if (text.startsWith(QLatin1String("Exception:"))) {
        // Ten is the length of "Exception:"; the blanks after it go too, so "Exception: disk full"
        // becomes "disk full".
        text.remove(0, 10);
        qsizetype blanks = 0;
        while (blanks < text.size() && text.at(blanks).isSpace())
            ++blanks;
        text.remove(0, blanks);
    }
    return text;
}
