#pragma once

#include "core/json.h"
#include "core/lifetime.h"
#include "providers/settings/skill_marketplace_values.h"
#include "services/skills/skill_item.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

class ApiService;
class SkillComponentInstallers;
class SkillMarketplaceCache;

// What the marketplace page works with.
struct SkillMarketplaceParts {
    ApiService &api;
    SkillMarketplaceCache &cache;
    SkillComponentInstallers &installers;
    // True when the selected model comes from the user's own endpoint.
    std::function<bool()> userEndpointSelected;
    // Opens a chat session in the main window (the settings window closes).
    std::function<void(QString)> openSession;
};

// The upload form's texts, as typed.
struct SkillUploadForm {
    QString name;
    QString summary;
    QString category;
    QString triggerKeywords;
    QString price = QStringLiteral("0");
    QString sourceUrl;
    QString licenseSpdx;
    QString licenseUrl;
    QString attribution;
    QString content;
};

// The skill marketplace page: discovery, search, the added skills and the
// creator studio, with every action on one skill running alone.
class SkillMarketplaceScreenState : public QObject {
    Q_OBJECT

public:
    enum Tab { discoverTab = 0, installedTab = 1, creatorTab = 2 };

    explicit SkillMarketplaceScreenState(SkillMarketplaceParts parts, QObject *parent = nullptr);
    ~SkillMarketplaceScreenState() override;

    int tab() const { return m_tab; }
    const QString &searchText() const { return m_searchText; }
    const QStringList &categories() const { return m_categories; }
    const QString &selectedCategory() const { return m_selectedCategory; }
    const QList<SkillItem> &recommended() const { return m_recommended; }
    const QList<SkillItem> &trending() const { return m_trending; }
    const QList<SkillItem> &newest() const { return m_newest; }
    const QList<SkillItem> &searchResults() const { return m_searchResults; }
    const QList<SkillItem> &installed() const { return m_installed; }
    const QList<SkillItem> &creatorSkills() const { return m_creatorSkills; }
    const CreatorFinance &finance() const { return m_finance; }
    bool isBusy(const QString &skillId) const { return m_busy.contains(skillId); }
    bool skillsRunnable() const { return m_skillsRunnable; }
    bool userEndpointSelected() const { return m_userEndpointSelected; }
    bool creatorRefreshRunning() const { return m_creatorRefreshRunning; }
    bool aiCreationRunning() const { return m_aiCreationRunning; }
    const QString &errorText() const { return m_error; }
    bool canInstallSkills() const;
    bool isSearching() const { return !m_searchText.trimmed().isEmpty(); }
    QList<SkillItem> desktopDiscoverySkills() const;
    bool canRequestPayout() const { return !m_creatorRefreshRunning && canRequestCreatorPayout(m_finance); }

    QCoro::Task<void> bootstrap();
    void onTabChanged(int tab);
    // The search field's text; typing alone changes nothing shown.
    void setSearchText(const QString &text) { m_searchText = text; }
    QCoro::Task<void> refreshDiscovery(bool showErrors = false);
    QCoro::Task<void> refreshInstalled(bool showErrors = false);
    QCoro::Task<void> refreshCreator(bool showErrors = false);
    QCoro::Task<void> loadCachedDiscovery();
    QCoro::Task<void> search();
    QCoro::Task<void> clearSearch();
    QCoro::Task<void> selectCategory(QString category);
    // Discovery and installed at once, quietly: after a details or rankings
    // screen closed with a change.
    QCoro::Task<void> refreshAfterChange();

    // The actions on one skill.
    QCoro::Task<void> installSkill(SkillItem skill);
    QCoro::Task<void> setSkillEnabled(SkillItem skill, bool enabled);
    QCoro::Task<void> uninstallSkill(SkillItem skill);
    QCoro::Task<void> submitSkill(SkillItem skill);

    // The creator studio.
    QCoro::Task<void> createSkillWithAi();
    // False without a request when the form blocks the save (no name, no
    // content, a price that is not a readable non-negative amount) or the
    // cloud refused it; true once the draft is stored.
    QCoro::Task<bool> uploadSkill(SkillUploadForm form);
    QCoro::Task<void> updatePayoutAccount(QString provider, QString accountName, QString account);
    // Asks for the whole available amount.
    QCoro::Task<void> requestPayout();

    void applyDiscovery(const Json &answer);
    void applyInstalled(const Json &answer);
    void applyCreator(const Json &document);

    // The page has closed: late answers are dropped.
    void close() { m_closed = true; }

Q_SIGNALS:
    void changed();

private:
    using SkillAction = std::function<QCoro::Task<void>()>;
    QCoro::Task<void> run(QString skillId, SkillAction action);
    QCoro::Task<void> refreshAfterAction();
    void setError(std::exception_ptr failure);

    SkillMarketplaceParts m_parts;
    int m_tab = discoverTab;
    QString m_searchText;
    QStringList m_categories;
    QList<SkillItem> m_recommended;
    QList<SkillItem> m_trending;
    QList<SkillItem> m_newest;
    QList<SkillItem> m_searchResults;
    QList<SkillItem> m_installed;
    QList<SkillItem> m_creatorSkills;
    QSet<QString> m_busy;
    bool m_skillsRunnable = true;
    bool m_userEndpointSelected = false;
    quint64 m_discoveryGeneration = 0;
    bool m_installedRefreshRunning = false;
    bool m_creatorRefreshRunning = false;
    bool m_aiCreationRunning = false;
    bool m_uploading = false;
    CreatorFinance m_finance;
    QString m_selectedCategory = QStringLiteral("全部");
    QString m_error;
    bool m_closed = false;
    Lifetime m_lifetime;
};
