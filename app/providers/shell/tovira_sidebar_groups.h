#pragma once

#include "models/conversation_project.h"
#include "models/push_session.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

class WorkStartOrder;

// One group of the sidebar: a conversation project with its sessions, an
// old-style group of sessions bound to one folder, or the sessions that
// belong nowhere.
struct ToviraSidebarGroup {
    static constexpr const char *kUncategorizedKey = "__uncategorized__";

    QString key;
    // The project recorded under the key: loaded, a placeholder made from a
    // session, or synthetic for an old-style group.
    std::optional<ConversationProject> project;
    QList<PushSession> sessions;
    // What the group's "+" and menu buttons pass on.
    PushSession projectSession;

    bool synthetic() const;
    QString title() const;
    // The project menu: only for a recorded project that is not synthetic.
    bool hasMenu() const { return project && !synthetic(); }
    // "+": for every recorded project, disabled while it is archived.
    bool hasAddButton() const { return project.has_value(); }
    bool addEnabled() const { return project && !project->isArchived(); }
};

// What one session row shows.
struct ToviraSessionRowModel {
    QString sessionId;
    QString title;
    QString subtitle;
    // The subtitle's halves: the binding's kind (a text of the program's, to
    // be shown in the interface's language) and what it is bound to.
    QString subtitleKind;
    QString subtitleDetail;
    bool inProject = false;
    bool selected = false;
    qint64 unreadCount = 0;
    bool working = false;
    bool queued = false;
    bool hasDraft = false;

    // "" when no badge shows (selected, or nothing unread), else the count
    // or "99+".
    QString badgeText() const;

    friend bool operator==(const ToviraSessionRowModel &, const ToviraSessionRowModel &) = default;
};

struct ToviraSidebarInputs {
    QList<PushSession> sessions;
    QList<ConversationProject> projects;
    QString selectedSessionId;
    QSet<QString> workingSessionIds;
    QSet<QString> draftSessionIds;
    bool showArchived = false;
};

// The groups in display order, built in one pass over the projects and one
// over the sessions. Notes new work starts in `order` (its only side
// effect, idempotent for an unchanged working set).
QList<ToviraSidebarGroup> buildSidebarGroups(const ToviraSidebarInputs &inputs, WorkStartOrder &order);

ToviraSessionRowModel sidebarRowModel(const ToviraSidebarGroup &group, const PushSession &session,
                                      const ToviraSidebarInputs &inputs);
