#pragma once

#include <QtCore/QMargins>
#include <QtWidgets/QFrame>
#include <QtWidgets/QWidget>

#include <optional>

class QLabel;
class QVBoxLayout;
class ToviraSwitch;
struct ToviraDesktopTheme;

// The rows and frames every settings page is built from. Texts arrive
// already looked up; the pages look them up again on a language change.

// The desktop presentation from 700 logical pixels of available width.
bool usesDesktopSettingsLayout(int availableWidth);
QMargins settingsContentPadding(bool desktop);

// A title above, the rows in one card with dividers between them, and a
// description below; an empty title or description is left out.
class SettingsSection : public QWidget {
    Q_OBJECT
public:
    SettingsSection(const QString &title, const QString &description, QWidget *parent = nullptr);
    void addRow(QWidget *row);
    // Small secondary text as the card's last element.
    QLabel *addNote(const QString &text, const QString &objectName);

private:
    QFrame *m_card;
    QVBoxLayout *m_cardLayout;
    int m_rows = 0;
};

// The content, vertically centred, at least the minimum height; with a tap
// action (tappable) the whole row is a button, else it is inert.
class DesktopSettingsRow : public QFrame {
    Q_OBJECT
public:
    explicit DesktopSettingsRow(int minimumHeight = 56, QWidget *parent = nullptr);
    void setTappable(bool tappable);
    bool isTappable() const { return m_tappable; }
    // The same as a tap, for keyboard and tests.
    void tap();

Q_SIGNALS:
    void tapped();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void restyle(bool hovered);
    bool m_tappable = false;
};

// Title, optional subtitle and a trailing element (a chevron by default).
// Without a tap action the row is disabled and greyed.
class SettingsNavRow : public DesktopSettingsRow {
    Q_OBJECT
public:
    SettingsNavRow(const QString &title, const QString &subtitle, bool tappable, QWidget *parent = nullptr);
    // Replaces the chevron; the row takes it.
    void setTrailing(QWidget *trailing);
    // The subtitle on as many lines as it takes instead of cut to one; the
    // row grows to hold them. For a status that may run long.
    void wrapSubtitle();
    QLabel *titleLabel() const { return m_title; }
    QLabel *subtitleLabel() const { return m_subtitle; }

private:
    QLabel *m_title;
    QLabel *m_subtitle;
    QWidget *m_trailing;
};

// Title, optional subtitle and a switch; a tap anywhere asks for the
// negated value.
class SettingsSwitchRow : public DesktopSettingsRow {
    Q_OBJECT
public:
    SettingsSwitchRow(const QString &title, const QString &subtitle, bool value, QWidget *parent = nullptr);
    ToviraSwitch *toggle() const { return m_switch; }
    bool value() const;

Q_SIGNALS:
    void changeRequested(bool value);

private:
    ToviraSwitch *m_switch;
};

// The label at the left, the value at the right, one line.
class InfoRow : public DesktopSettingsRow {
    Q_OBJECT
public:
    InfoRow(const QString &label, const QString &value, QWidget *parent = nullptr);
    QLabel *valueLabel() const { return m_value; }

private:
    QLabel *m_value;
};

// A message with a success, failure or information mark.
class StatusBox : public QFrame {
    Q_OBJECT
public:
    StatusBox(const QString &message, std::optional<bool> state, QWidget *parent = nullptr);
    QLabel *messageLabel() const { return m_message; }

private:
    QLabel *m_message;
};

// The message centred in secondary text.
class EmptySettingsPage : public QWidget {
    Q_OBJECT
public:
    explicit EmptySettingsPage(const QString &message, QWidget *parent = nullptr);
};

// A bar with a back button and the title.
class SimpleAppBar : public QWidget {
    Q_OBJECT
public:
    SimpleAppBar(const QString &title, const QString &backTooltip, QWidget *parent = nullptr);

Q_SIGNALS:
    void backRequested();
};

// A small spinning indicator for busy rows and buttons.
class SettingsBusyIndicator : public QWidget {
    Q_OBJECT
public:
    explicit SettingsBusyIndicator(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    int m_angle = 0;
};
