/*
 * Stateless helpers for a skill marketplace page: they turn loosely shaped JSON and typed text
 * into checked values, choose layout sizes from widths, and map status codes to labels. Parsers
 * mostly replace missing data with defaults, while CreatorFinance::fromDocument() throws on a
 * payout list of the wrong type. Its result feeds canRequestCreatorPayout(), and money is held as
 * whole millionths of a credit.
 */
#include "providers/settings/skill_marketplace_values.h"

#include "core/errors.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace {
// The same text opens the default list and is the page's initial category, so the three have to
// change together.
const QString kAllCategoriesKey = QStringLiteral("全部");
} // namespace

QStringList defaultSkillCategories()
{
    return {QStringLiteral("全部"),     QStringLiteral("文档处理"), QStringLiteral("表格与数据"),
            QStringLiteral("演示文稿"), QStringLiteral("文件处理"), QStringLiteral("邮件与沟通"),
            QStringLiteral("信息检索"), QStringLiteral("网页自动化"), QStringLiteral("图像与媒体"),
            QStringLiteral("开发与技术"), QStringLiteral("个人效率"), QStringLiteral("其他")};
}

QStringList parseSkillCategories(const Json &value)
{
    QStringList categories;
    if (value.is_array()) {
        for (const Json &entry : value) {
            const QString text = json::asTextForm(entry).value_or(QString()).trimmed();
            // The "all" key is dropped here and put back in front afterwards, so it appears once
            // and first wherever the answer had it. For example " 其他 ", "全部", "其他" becomes "全部",
            // "其他".
            if (!text.isEmpty() && text != kAllCategoriesKey && !categories.contains(text))
                categories.append(text);
        }
    }
    // A value that is not an array, or one with no usable entry, gives the defaults, so the result
    // is never empty.
    if (categories.isEmpty())
        return defaultSkillCategories();
    categories.prepend(kAllCategoriesKey);
    return categories;
}

// Joins the lists in order, keeps the first skill seen for an id and stops at nine. Six distinct
// recommended skills and five newest, two of them repeats, give 6 + 3 = 9.
QList<SkillItem> mergeDiscoverySkills(const QList<SkillItem> &recommended, const QList<SkillItem> &newest)
{
    QList<SkillItem> merged;
    QSet<QString> seen;
    for (const QList<SkillItem> *list : {&recommended, &newest}) {
        for (const SkillItem &skill : *list) {
            if (merged.size() == 9)
                return merged;
            if (seen.contains(skill.id))
                continue;
            seen.insert(skill.id);
            merged.append(skill);
        }
    }
    return merged;
}

int scaledDesktopCardExtent(int base, int extra, double textScale)
{
    // Growth starts above a text scale of 1 and stops at 2. With base 200 and extra 60, a scale of
    // 1.5 gives 230, 3.0 gives 260 and 0.8 stays at 200.
    const double factor = std::clamp(textScale - 1.0, 0.0, 1.0);
    return base + int(std::lround(extra * factor));
}

bool isWideMarketplace(int width)
{
    return width >= 1050;
}

int discoverContentWidth(int width)
{
    // A wide page gives up 310 of its width: 1210 leaves 900, which discoverColumns() turns into
    // three columns, and 1050 leaves 740, which gives two.
    return isWideMarketplace(width) ? width - 310 : width;
}

int discoverColumns(int contentWidth)
{
    return contentWidth >= 900 ? 3 : contentWidth >= 580 ? 2 : 1;
}

int ownedColumns(int width)
{
    return width >= 1080 ? 3 : width >= 700 ? 2 : 1;
}

QString skillAuthor(const SkillItem &skill)
{
    if (skill.ownerEmail.trimmed().isEmpty())
        return QStringLiteral("Tovira");
    const qsizetype at = skill.ownerEmail.indexOf(QLatin1Char('@'));
    // Shows only the part before the first "@"; text without one is returned whole.
    return at < 0 ? skill.ownerEmail : skill.ownerEmail.left(at);
}

std::optional<qint64> parseSkillPriceMicro(const QString &text)
{
    bool ok = false;
    const double credits = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(credits) || credits < 0)
        return std::nullopt;
    // Halves away from zero, as std::round does.
    const double micro = std::round(credits * 1'000'000.0);
    // 2^63 is the first double outside the signed 64-bit range.
    if (!std::isfinite(micro) || micro >= 9223372036854775808.0)
        return std::nullopt;
    // The range check has to come first, as converting an out-of-range double to an integer is
    // undefined in C++.
    return qint64(micro);
}

QStringList splitTriggerKeywords(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[,，\\n]"));
    QStringList keywords;
    // Splits at ASCII and full-width commas and at line breaks, so "a, b，，c" gives "a", "b", "c".
    // Repeated keywords are kept.
    for (const QString &piece : text.split(separators)) {
        const QString keyword = piece.trimmed();
        if (!keyword.isEmpty())
            keywords.append(keyword);
    }
    return keywords;
}

CreatorFinance CreatorFinance::fromDocument(const Json &document)
{
    CreatorFinance finance;
    const Json *financeValue = json::member(document, "finance");
    const Json empty = Json::object();
    const Json &source = financeValue && financeValue->is_object() ? *financeValue : empty;
    const Json *balance = json::member(source, "balance");
    // A filled balance supplies all four amounts. Otherwise only the available amount is read,
    // from the top level of the document rather than from "finance", and the other three keep
    // their defaults.
    if (balance && balance->is_object() && !balance->empty()) {
        finance.pendingMicro = skillJsonInteger(*balance, "pending_micro");
        finance.availableMicro = skillJsonInteger(*balance, "available_micro");
        finance.frozenMicro = skillJsonInteger(*balance, "frozen_micro");
        finance.paidMicro = skillJsonInteger(*balance, "paid_micro");
    } else {
        finance.availableMicro = skillJsonInteger(document, "available_micro");
    }
    finance.minimumPayoutMicro = skillJsonInteger(source, "minimum_payout_micro");
    if (const Json *account = json::member(source, "payout_account"); account && account->is_object()) {
        const Json *status = json::member(*account, "verification_status");
        finance.payoutAccountStatus = status ? json::asTextForm(*status).value_or(QString()) : QString();
    }
    // Missing and null both mean no requests. Another type that is not a list throws, which makes
    // applyCreator() keep its earlier data.
    if (const Json *requests = json::member(source, "payout_requests"); requests && !requests->is_null()) {
        if (!requests->is_array())
            throw FormatError(QStringLiteral("payout_requests is not a list"));
        for (const Json &request : *requests) {
            if (request.is_object())
                finance.payoutRequestStatuses.append(json::text(request, "status"));
        }
    }
    return finance;
}

QString payoutAccountLabel(const std::optional<QString> &verificationStatus)
{
    const QString status = verificationStatus.value_or(QString());
    if (status == QLatin1String("verified"))
        return QStringLiteral("已验证");
    if (status == QLatin1String("pending"))
        return QStringLiteral("审核中");
    if (status == QLatin1String("rejected"))
        return QStringLiteral("需重新设置");
    // A missing status and an unrecognised one both read as not set up.
    return QStringLiteral("未设置");
}

QString payoutStatusLabel(const QString &status)
{
    if (status == QLatin1String("requested"))
        return QStringLiteral("待审核");
    if (status == QLatin1String("reviewing"))
        return QStringLiteral("处理中");
    if (status == QLatin1String("paid"))
        return QStringLiteral("已支付");
    if (status == QLatin1String("rejected"))
        return QStringLiteral("已退回");
    return QStringLiteral("未知状态");
}

QString creatorSkillStatusLabel(const QString &status)
{
    if (status == QLatin1String("draft"))
        return QStringLiteral("草稿");
    if (status == QLatin1String("review"))
        return QStringLiteral("审核中");
    if (status == QLatin1String("published"))
        return QStringLiteral("已发布");
    if (status == QLatin1String("suspended"))
        return QStringLiteral("已暂停");
    // An unrecognised status is shown as received, unlike in payoutStatusLabel(), which has a
    // fixed text for it.
    return status;
}

bool canRequestCreatorPayout(const CreatorFinance &finance)
{
    // Reaching the minimum exactly is enough: with a minimum of 10000000, 9999999 is refused and
    // 10000000 passes.
    return finance.payoutAccountStatus == QStringLiteral("verified")
        && finance.availableMicro >= finance.minimumPayoutMicro;
}
