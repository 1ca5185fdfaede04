#pragma once

#include <QtWidgets/QFrame>

#include <functional>

class QLabel;
class QToolButton;
class ToviraLocalizationsContext;
struct PushMessage;

// The line above the composer while a sent message is edited: its text on
// one line, and a button that cancels the edit.
class DesktopEditingBanner final : public QFrame {
    Q_OBJECT

public:
    static constexpr int kMaxWidth = 760;

    // `onCancel` ends the edit; it is required.
    DesktopEditingBanner(QWidget *parent, const ToviraLocalizationsContext &l10n, std::function<void()> onCancel);

    // The message's text with line breaks as spaces, trimmed.
    static QString previewOf(const PushMessage &message);
    void setMessage(const PushMessage &message);
    QString text() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    const ToviraLocalizationsContext &m_l10n;
    const std::function<void()> m_onCancel;
    QLabel *m_label = nullptr;
    QToolButton *m_close = nullptr;
    QString m_full;
};
