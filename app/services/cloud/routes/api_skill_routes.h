#pragma once

#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

class ApiService;

namespace api_routes {

// The skill marketplace, creator programme and billing routes of the cloud
// API client. Each is one request with the client's standard headers; its
// answer is decoded by ApiService::send, so every failure is raised as the
// client decodes it. Money amounts are integers in millionths of a credit.
//
// Skill ids go into the path as one percent-encoded segment each, so an id
// can never reach another route; ordinary ids are sent unchanged.

// The category that stands for every category; it adds no query parameter.
inline constexpr char16_t kAllSkillCategories[] = u"全部";

// The caller reads "skills_enabled" and "skills".
QCoro::Task<Json> getInstalledSkills(ApiService &api);
// "categories", "recommended", "trending", "newest", "skills_enabled".
QCoro::Task<Json> getSkillDiscovery(ApiService &api, QString category = QString());
// "skills". The search text is sent only when not blank.
QCoro::Task<Json> getSkillMarket(ApiService &api, QString category, QString searchText);
// "skills". The period is always sent, also when empty.
QCoro::Task<Json> getSkillRankings(ApiService &api, QString category, QString period);
// "component", when an object: the skill component to install next.
QCoro::Task<Json> installSkill(ApiService &api, QString skillId, qint64 maxPriceMicro);
QCoro::Task<void> uninstallSkill(ApiService &api, QString skillId);
QCoro::Task<void> setSkillEnabled(ApiService &api, QString skillId, bool enabled);

// "skills".
QCoro::Task<Json> getCreatorSkills(ApiService &api);
// "balance" ("pending_micro", "available_micro", "frozen_micro",
// "paid_micro"), "minimum_payout_micro", "payout_account",
// "payout_requests".
QCoro::Task<Json> getCreatorFinance(ApiService &api);
QCoro::Task<void> createCreatorPayout(ApiService &api, qint64 amountMicro);
// The details are sent as given; the marketplace sends "provider",
// "account_name" and "account".
QCoro::Task<void> updateCreatorPayoutAccount(ApiService &api, JsonObject details);
// "session" with its "id": the chat session in which the user builds a
// skill with the agent.
QCoro::Task<Json> createSkillCreationSession(ApiService &api);

// A new skill of the creator, sent as given.
struct SkillDraft {
    QString name;
    QString summary;
    QString category;
    QString sourceUrl;
    QString licenseSpdx;
    QString licenseUrl;
    QString attribution;
    QString content;
    QStringList triggerKeywords;
    qint64 priceMicro = 0;

    friend bool operator==(const SkillDraft &, const SkillDraft &) = default;
};
QCoro::Task<void> createSkill(ApiService &api, SkillDraft draft);
QCoro::Task<void> submitSkill(ApiService &api, QString skillId);

// "balance_micro".
QCoro::Task<Json> getBillingBalance(ApiService &api);
// The objects of "transactions", in order, each a copy; other elements are
// skipped. No list gives none; a value that is not a list raises
// FormatError.
QCoro::Task<QList<JsonObject>> getBillingTransactions(ApiService &api);

} // namespace api_routes
