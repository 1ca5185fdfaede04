/*
 * Turns skill entries from JSON into items and formats prices, permissions and failures for
 * display. parseSkillItems feeds each object through SkillItem::fromJson, which leans on lenient
 * readers: an unusable number becomes 0, and an entry without an id or a name is dropped.
 * Permissions are the exception, since a value that is not a list throws and so ends the parsing
 * of the whole list.
 */
#include "services/skills/skill_item.h"

#include "core/errors.h"
#include "services/cloud/api_request_exception.h"

#include <nlohmann/json.hpp>

#include <cmath>

// Accepts integers, fractions and values whose text form is a whole decimal number. Fractions are
// cut toward zero, so 3.9 gives 3 and -3.9 gives -3, but a text form of "12.5" does not parse and
// gives 0. A caller cannot tell a missing value from a real 0.
qint64 skillJsonInteger(const Json &json, std::string_view key)
{
    const Json *value = json::member(json, key);
    if (!value || value->is_null())
        return 0;
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_number_float()) {
        const double number = std::trunc(value->get<double>());
        // The bound lies just below 2^63, about 9.22e18; converting a double outside the range of
        // qint64 is undefined behavior.
        if (!std::isfinite(number) || std::fabs(number) >= 9.2e18)
            return 0;
        return qint64(number);
    }
    bool ok = false;
    const qint64 parsed = json::asTextForm(*value).value_or(QString()).toLongLong(&ok, 10);
    return ok ? parsed : 0;
}

namespace {

// Fixed codes are matched whole, then the two prefixes, whose lengths 8 and 11 have to agree with
// the mid() calls. "subprocess:git" gives "运行 git / Run git". An unknown code is shown as it is,
// so a new permission stays visible to the user.
QString skillPermissionLabel(const QString &code)
{
    if (code == QLatin1String("gui"))
        return QStringLiteral("界面操作 / GUI control");
    if (code == QLatin1String("filesystem:none"))
        return QStringLiteral("不访问工作区文件 / No workspace file access");
    if (code == QLatin1String("filesystem:workspace_read"))
        return QStringLiteral("读取工作区 / Read workspace");
    if (code == QLatin1String("filesystem:workspace_write"))
        return QStringLiteral("读写工作区 / Read and write workspace");
    if (code.startsWith(QLatin1String("network:"))) {
        const QString target = code.mid(8);
        return QStringLiteral("联网 ") + target + QStringLiteral(" / Network ") + target;
    }
    if (code.startsWith(QLatin1String("subprocess:"))) {
        const QString program = code.mid(11);
        return QStringLiteral("运行 ") + program + QStringLiteral(" / Run ") + program;
    }
    return code;
}

} // namespace

SkillItem SkillItem::fromJson(const Json &json)
{
    SkillItem item;
    item.id = json::textForm(json, "id");
    item.ownerEmail = json::textForm(json, "owner_email");
    item.name = json::textForm(json, "name");
    item.summary = json::textForm(json, "summary");
    item.category = json::textForm(json, "category");
    item.sourceUrl = json::textForm(json, "source_url");
    item.licenseSpdx = json::textForm(json, "license_spdx");
    item.attribution = json::textForm(json, "attribution");
    item.status = json::textForm(json, "status");
    item.currentVersion = skillJsonInteger(json, "current_version");
    item.priceMicro = skillJsonInteger(json, "price_micro");
    item.installed = json::boolean(json, "installed").value_or(false);
    item.enabled = json::boolean(json, "enabled").value_or(false);
    item.successfulInvocations = skillJsonInteger(json, "successful_invocations");
    item.uniqueUsers = skillJsonInteger(json, "unique_users");
    item.rank = skillJsonInteger(json, "rank");
    const Json *permissions = json::member(json, "permissions");
    // A missing or null list means no permissions.
    if (permissions && !permissions->is_null()) {
        if (!permissions->is_array())
            throw FormatError(QStringLiteral("permissions is not a list"));
        for (const Json &entry : *permissions) {
            // An entry without a text form, or with a blank one, is skipped and does not fail the
            // item.
            const QString code = json::asTextForm(entry).value_or(QString()).trimmed();
            if (!code.isEmpty())
                item.permissions << code;
        }
    }
    return item;
}

QString SkillItem::permissionLabel() const
{
    QStringList labels;
    for (const QString &code : permissions)
        labels << skillPermissionLabel(code);
    return labels.join(QStringLiteral("、"));
}

// Zero and negative prices count as free. A price of 2500000 reads "2.50 积分/次 / 2.50 credits/use".
QString SkillItem::priceLabel() const
{
    if (priceMicro < 1)
        return QStringLiteral("免费 / Free");
    const QString credits = creditsLabel(priceMicro);
    return credits + QStringLiteral(" 积分/次 / ") + credits + QStringLiteral(" credits/use");
}

// A value that is not an array gives an empty list, which looks the same as a list without usable
// entries.
QList<SkillItem> parseSkillItems(const Json &value)
{
    QList<SkillItem> items;
    if (!value.is_array())
        return items;
    for (const Json &element : value) {
        if (!element.is_object())
            continue;
        SkillItem item = SkillItem::fromJson(element);
        // Tested before the move, which may leave the item's strings empty.
        if (!item.id.isEmpty() && !item.name.isEmpty())
            items.push_back(std::move(item));
    }
    return items;
}

// Whole amounts lose their decimals and others are rounded to two: 3000000 gives "3", 2500000
// gives "2.50" and 1234567 gives "1.23".
QString creditsLabel(qint64 amountMicro)
{
    const double credits = double(amountMicro) / 1000000.0;
    if (credits == std::floor(credits))
        return QString::number(credits, 'f', 0);
    return QString::number(credits, 'f', 2);
}

// Prefers the text that the application's own exception types carry and falls back to what(), read
// as UTF-8.
QString cleanError(const std::exception &failure)
{
    QString text;
    if (const auto *cloud = dynamic_cast<const ApiRequestException *>(&failure))
        text = cloud->text();
    else if (const auto *app = dynamic_cast<const AppError *>(&failure))
        text = app->message();
    else
        text = QString::fromUtf8(failure.what());
    static const QString prefix = QStringLiteral("Exception:");
    // Cuts one leading prefix and the spaces after it: "Exception: no network" becomes "no
    // network". The same word further inside the text stays.
    if (text.startsWith(prefix)) {
        qsizetype start = prefix.size();
        while (start < text.size() && text.at(start).isSpace())
            ++start;
        text = text.mid(start);
    }
    return text;
}

// Rethrows to get the type back, then uses the overload above. The pointer must not be null, since
// std::rethrow_exception is undefined for a null one. A thrown value not derived from
// std::exception has no text to show and gives the fixed one.
QString cleanError(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return cleanError(error);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
