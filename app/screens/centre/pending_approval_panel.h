#pragma once

#include "models/agent_approval_item.h"

#include <QtCore/QHash>
#include <QtWidgets/QFrame>
#include <QtWidgets/QScrollArea>

#include <functional>

class QLabel;
class QPushButton;
class QVBoxLayout;
class ToviraCentreState;
class ToviraLocalizationsContext;

// One open approval: its title (or "需要确认"), its detail in a box that
// scrolls past a height taken from the window, and the deny and allow
// buttons, both off while the card's decision is on its way.
class ApprovalCard final : public QFrame {
    Q_OBJECT

public:
    ApprovalCard(const ToviraLocalizationsContext &l10n, AgentApprovalItem item,
                 std::function<void(const AgentApprovalItem &, bool approved)> decide, QWidget *parent = nullptr);

    const AgentApprovalItem &item() const { return m_item; }
    void setItem(const AgentApprovalItem &item);
    void setDeciding(bool deciding);
    void setWindowHeight(int windowHeight);

    QPushButton *denyButton() const { return m_deny; }
    QPushButton *allowButton() const { return m_allow; }
    // None when the item has no detail.
    QScrollArea *detailBox() const;

Q_SIGNALS:
    // The detail box changed its height (the card was resized).
    void heightChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void fitDetail();

    const ToviraLocalizationsContext &m_l10n;
    AgentApprovalItem m_item;
    QLabel *m_title = nullptr;
    QScrollArea *m_detailBox = nullptr;
    QLabel *m_detail = nullptr;
    QPushButton *m_deny = nullptr;
    QPushButton *m_allow = nullptr;
    int m_windowHeight = 0;
};

// The selected session's open approvals above the composer, one card each in
// list order; the list is as tall as its cards up to a share of the window's
// height and scrolls beyond. Hidden while there are none.
class PendingApprovalPanel final : public QScrollArea {
    Q_OBJECT

public:
    PendingApprovalPanel(const ToviraLocalizationsContext &l10n, ToviraCentreState &state, QWidget *parent = nullptr);

    void setWindowHeight(int windowHeight);
    ApprovalCard *cardFor(const QString &approvalId) const { return m_cards.value(approvalId); }
    // The height the panel takes: its cards, clamped by the window.
    int panelHeight() const;

private:
    void refresh();
    void applyHeight();

    const ToviraLocalizationsContext &m_l10n;
    ToviraCentreState &m_state;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QHash<QString, ApprovalCard *> m_cards;
    int m_windowHeight = 0;
};
