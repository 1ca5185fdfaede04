#pragma once

#include "providers/shell/tovira_sidebar_groups.h"

#include <QtCore/QSet>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class Clock;
class PreferenceStore;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class ToviraLocalizationsContext;
class WorkStartOrder;

// One session of the sidebar: title with its draft mark, the binding
// below it, the working mark, the unread badge and the settings button.
class SessionRow : public QWidget {
    Q_OBJECT

public:
    SessionRow(const ToviraSessionRowModel &model, ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);
    const ToviraSessionRowModel &model() const { return m_model; }

Q_SIGNALS:
    void tapped();
    void settingsRequested();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    ToviraSessionRowModel m_model;
};

// The session list of the main screen: sessions grouped by conversation
// project, work in progress and pinned projects first. It keeps only the
// collapsed groups and the work-start order; every action goes back to the
// screen's state through the callbacks.
class ShellSidebar : public QWidget {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> createProject;
        std::function<void(const PushSession &)> newSessionInProject;
        std::function<void(const PushSession &)> sessionSettings;
        std::function<void(const PushSession &)> projectSettings;
        std::function<void(const PushSession &)> selectSession;
        std::function<void()> toggleArchived;
    };

    ShellSidebar(ToviraLocalizationsContext &l10n, PreferenceStore &preferences, Clock &clock, Actions actions,
                 QWidget *parent = nullptr);
    ~ShellSidebar() override;

    // Rebuilds the list from the screen's state.
    void setInputs(const ToviraSidebarInputs &inputs, bool loading);
    const QList<ToviraSidebarGroup> &groups() const { return m_groups; }
    bool isCollapsed(const QString &key) const { return m_collapsed.contains(key); }
    void toggleGroup(const QString &key);

private:
    void rebuild();
    QWidget *groupHeader(const ToviraSidebarGroup &group, QWidget *parent);

    ToviraLocalizationsContext &m_l10n;
    std::unique_ptr<WorkStartOrder> m_order;
    Actions m_actions;
    ToviraSidebarInputs m_inputs;
    bool m_loading = true;
    QList<ToviraSidebarGroup> m_groups;
    QSet<QString> m_collapsed;
    QWidget *m_archiveToggle = nullptr;
    QScrollArea *m_scroll = nullptr;
};
