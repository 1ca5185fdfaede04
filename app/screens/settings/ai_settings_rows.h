#pragma once

#include "providers/settings/ai_settings_screen_state.h"
#include "screens/settings/settings_rows.h"

#include <QtWidgets/QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

// The segmented tab bar of the AI settings page: one button per model
// source, across the full width, on two lines of three when the labels do
// not fit on one. The label of a source is its text in the page's language.
class AiModelSettingsTabs : public QWidget {
    Q_OBJECT
public:
    using SourceLabel = std::function<QString(AiSettingsSource)>;
    AiModelSettingsTabs(AiSettingsSource current, const SourceLabel &label, QWidget *parent = nullptr);
    QPushButton *button(AiSettingsSource source) const;

Q_SIGNALS:
    void chosen(AiSettingsSource source);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // The buttons' side padding and borders around a label.
    static constexpr int kTabTextPadding = 16;

    void placeButtons();

    QGridLayout *m_grid = nullptr;
    QList<QPushButton *> m_buttons;
    int m_columns = 0;
};

// A labelled drop-down over a list of texts; the value shows only when it is
// among the items, and the row is disabled without items.
class ModelPickerRow : public DesktopSettingsRow {
    Q_OBJECT
public:
    ModelPickerRow(const QString &label, const QString &value, const QStringList &items,
                   const QStringList &itemLabels = {}, QWidget *parent = nullptr);
    QComboBox *comboBox() const { return m_combo; }

Q_SIGNALS:
    void picked(const QString &item);

private:
    QComboBox *m_combo;
};

// A checkbox and its label; a tap anywhere on the row asks for the negated
// flag.
class SettingsCheckboxRow : public DesktopSettingsRow {
    Q_OBJECT
public:
    SettingsCheckboxRow(bool ticked, const QString &label, QWidget *parent = nullptr);
    QCheckBox *checkBox() const { return m_box; }

Q_SIGNALS:
    void toggled(bool ticked);

private:
    QCheckBox *m_box;
};

// A wrapping message in secondary text.
class PlainMessageRow : public QWidget {
    Q_OBJECT
public:
    explicit PlainMessageRow(const QString &message, QWidget *parent = nullptr);
};

// A labelled text field with an explanatory line below; a secret field has
// an eye button that shows or hides its characters.
class SettingsTextFieldRow : public QWidget {
    Q_OBJECT
public:
    SettingsTextFieldRow(const QString &label, const QString &value, const QString &hint, const QString &helper,
                         bool secret, bool shown, QWidget *parent = nullptr);
    QLineEdit *field() const { return m_field; }
    QPushButton *eyeButton() const { return m_eye; }

Q_SIGNALS:
    void edited(const QString &text);
    void submitted();
    void shownToggled();

private:
    QLineEdit *m_field;
    QPushButton *m_eye = nullptr;
};
