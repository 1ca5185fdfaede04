#pragma once

#include "core/json.h"
#include "services/account_sync/settings_cache_warmup_service.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class AccountSnapshotStorage;

// The marketplace's last answers, kept as sealed account snapshots. The
// discovery and search answers are the same for everyone and go under one
// pseudo account shared by all accounts of the machine; the installed and
// creator entries belong to the account cache id and are neither kept nor
// read without one. Loads never raise; saves raise when the store cannot
// write.
class SkillMarketplaceCache final : public SkillMarketplaceCacheSink {
public:
    static constexpr const char *kPublicAccount = "kelvra-public-cache";

    explicit SkillMarketplaceCache(AccountSnapshotStorage &storage);

    // Trimmed and lower-cased; "all" when that leaves nothing.
    static QString normalizeCategory(const QString &category);

    QCoro::Task<void> saveDiscovery(Json response, QString category) override;
    QCoro::Task<std::optional<Json>> loadDiscovery(QString category) const;
    QCoro::Task<void> saveSearch(QString query, QString category, Json response);
    QCoro::Task<std::optional<Json>> loadSearch(QString query, QString category) const;
    QCoro::Task<void> saveInstalled(QString account, Json response) override;
    QCoro::Task<std::optional<Json>> loadInstalled(QString account) const;
    QCoro::Task<void> saveCreator(QString account, Json document);
    QCoro::Task<std::optional<Json>> loadCreator(QString account) const;

private:
    AccountSnapshotStorage &m_storage;
};
