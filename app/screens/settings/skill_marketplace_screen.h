#pragma once

#include <qcoro/qcorotask.h>

#include "screens/settings/settings_page_view.h"

#include <QtCore/QHash>
#include <QtWidgets/QWidget>

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class SettingsPageStack;
class SkillDetailsScreenState;
class SkillMarketplaceScreenState;
class SkillRankingScreenState;
class ToviraLocalizationsContext;
struct SkillItem;
struct SkillPagesServices;

// One tab of the marketplace, built anew from the page state; the grids
// follow the available width.
class SkillMarketplaceTabView : public SettingsPageView {
    Q_OBJECT
public:
    SkillMarketplaceTabView(SkillMarketplaceScreenState &state, int tab, ToviraLocalizationsContext &l10n,
                            QWidget *parent = nullptr);

Q_SIGNALS:
    void detailsRequested(const SkillItem &skill);
    void rankingsRequested();
    void uploadRequested();
    void payoutAccountRequested();
    void payoutRequested();

protected:
    void build(QVBoxLayout *list) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildDiscover(QVBoxLayout *list, int width);
    void buildInstalled(QVBoxLayout *list, int width);
    void buildCreator(QVBoxLayout *list, int width);
    QWidget *skillCard(const SkillItem &skill);
    QWidget *installedCard(const SkillItem &skill);
    QWidget *ownedCard(const SkillItem &skill);
    QWidget *compactRow(const QList<SkillItem> &skills, int width);
    QWidget *rankingPanel();

    SkillMarketplaceScreenState &m_state;
    int m_tab;
    int m_builtWidth = -1;
};

// The skills destination: the marketplace, its rankings and details
// screens, and the creator studio.
class SkillMarketplaceScreen : public QWidget {
    Q_OBJECT
public:
    SkillMarketplaceScreen(SkillPagesServices &services, ToviraLocalizationsContext &l10n,
                           SettingsPageStack &navigator, QWidget *parent = nullptr);
    ~SkillMarketplaceScreen() override;

    SkillMarketplaceScreenState &state() const { return *m_state; }
    void selectTab(int tab);
    void openSkillDetails(const SkillItem &skill);
    void openRankings();

Q_SIGNALS:
    void openSessionRequested(const QString &sessionId);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeHeader();
    void refreshChrome();
    void showCreateSkill();
    void showPayoutAccountDialog();
    void requestPayout();
    QCoro::Task<void> askPayoutAccount();
    QCoro::Task<void> askPayout();

    SkillPagesServices &m_services;
    ToviraLocalizationsContext &m_l10n;
    SettingsPageStack &m_navigator;
    SkillMarketplaceScreenState *m_state;
    QGridLayout *m_header = nullptr;
    QLabel *m_title = nullptr;
    QWidget *m_tabs = nullptr;
    bool m_headerPlaced = false;
    bool m_headerNarrow = false;
    QList<QPushButton *> m_tabButtons;
    QPushButton *m_upload;
    QLabel *m_error;
    QStackedWidget *m_views;
};

// The ranking of skills for a period and a category.
class SkillRankingScreen : public QWidget {
    Q_OBJECT
public:
    SkillRankingScreen(SkillRankingScreenState *state, ToviraLocalizationsContext &l10n, SettingsPageStack &navigator,
                       QWidget *parent = nullptr);
    SkillRankingScreenState &state() const { return *m_state; }

Q_SIGNALS:
    // Always with whether a skill was added while it was open.
    void finished(bool changed);

protected:
    // The category chips wrap to the width: a new width lays them out again.
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();

    SkillRankingScreenState *m_state;
    ToviraLocalizationsContext &m_l10n;
    SettingsPageStack &m_navigator;
    QWidget *m_body;
    int m_builtWidth = -1;
};

// One skill's details and its add button.
class SkillDetailsScreen : public QWidget {
    Q_OBJECT
public:
    SkillDetailsScreen(SkillDetailsScreenState *state, ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);
    SkillDetailsScreenState &state() const { return *m_state; }

Q_SIGNALS:
    // True only through "完成 / Done"; false for the back button.
    void finished(bool done);

private:
    void rebuild();

    SkillDetailsScreenState *m_state;
    ToviraLocalizationsContext &m_l10n;
    QWidget *m_body;
};
