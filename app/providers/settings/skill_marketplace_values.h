#pragma once

#include "core/json.h"
#include "services/skills/skill_item.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// The marketplace's built-in categories, "全部" first.
QStringList defaultSkillCategories();
// The answer's categories: texts trimmed, blanks, "全部" and repeats dropped,
// "全部" put first; the default list when none remain.
QStringList parseSkillCategories(const Json &value);

// The discover tab's skills when not searching: recommended then newest,
// each id once, at most 9.
QList<SkillItem> mergeDiscoverySkills(const QList<SkillItem> &recommended, const QList<SkillItem> &newest);

// A card's height at the user's text scale: base + extra × (scale − 1),
// the factor held between 0 and 1.
int scaledDesktopCardExtent(int base, int extra, double textScale);
// The discover grid: the content width leaves the ranking panel out when
// wide; 3, 2 or 1 columns by it.
bool isWideMarketplace(int width);
int discoverContentWidth(int width);
int discoverColumns(int contentWidth);
// The installed and creator grids.
int ownedColumns(int width);

// The owner e-mail up to its "@"; "Tovira" when blank.
QString skillAuthor(const SkillItem &skill);

// The price text of the upload form in micro-credits, rounded half away
// from zero; none when it blocks the save (not a number, negative, not
// finite, or beyond the 64-bit range).
std::optional<qint64> parseSkillPriceMicro(const QString &text);
// The trigger keywords: split at ",", "，" and line feeds, trimmed, blanks
// dropped.
QStringList splitTriggerKeywords(const QString &text);

// The creator studio's reading of the creator document.
struct CreatorFinance {
    qint64 pendingMicro = 0;
    qint64 availableMicro = 0;
    qint64 frozenMicro = 0;
    qint64 paidMicro = 0;
    qint64 minimumPayoutMicro = 0;
    // "verification_status" of the payout account; none without one.
    std::optional<QString> payoutAccountStatus;
    // The "status" of each payout request, latest first.
    QStringList payoutRequestStatuses;

    // FormatError when "payout_requests" is present and not a list.
    static CreatorFinance fromDocument(const Json &document);

    friend bool operator==(const CreatorFinance &, const CreatorFinance &) = default;
};

QString payoutAccountLabel(const std::optional<QString> &verificationStatus);
QString payoutStatusLabel(const QString &status);
QString creatorSkillStatusLabel(const QString &status);
// "申请提现" is offered for a verified account holding at least the minimum.
bool canRequestCreatorPayout(const CreatorFinance &finance);
