#include "screens/settings/ai_settings_rows.h"

#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <utility>

namespace {

const ToviraDesktopTheme &aiRowsTheme()
{
    return ToviraDesktopTheme::light();
}

QString aiTabObjectName(AiSettingsSource source)
{
    static const char *const names[] = {"kelvra", "userApi", "codex", "devin", "claude", "antigravity"};
    return QStringLiteral("aiSettingsTab-") + QString::fromLatin1(names[int(source)]);
}

} // namespace

AiModelSettingsTabs::AiModelSettingsTabs(AiSettingsSource current, const SourceLabel &sourceLabel, QWidget *parent)
    : QWidget(parent)
{
    const ToviraDesktopTheme &theme = aiRowsTheme();
    setObjectName(QStringLiteral("aiModelSettingsTabs"));
    m_grid = new QGridLayout(this);
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setSpacing(0);
    auto *group = new QButtonGroup(this);
    group->setExclusive(true);
    const QString style =
        QStringLiteral("QPushButton { border: 1px solid %1; padding: 8px 6px; background: %2; color: %3; }"
                       "QPushButton:checked { background: %4; color: %5; }")
            .arg(theme.colors.outline.name(), theme.colors.surface.name(), theme.colors.onSurface.name(),
                 theme.colors.secondary.name(), theme.colors.onSecondary.name());
    for (AiSettingsSource source : kAiSettingsSources) {
        const QString label = sourceLabel(source);
        auto *button = new QPushButton(this);
        button->setObjectName(aiTabObjectName(source));
        button->setCheckable(true);
        button->setChecked(source == current);
        button->setStyleSheet(style);
        button->setToolTip(label);
        button->setMinimumWidth(40);
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        button->setText(label);
        group->addButton(button);
        m_buttons.append(button);
        connect(button, &QPushButton::clicked, this, [this, source] { Q_EMIT chosen(source); });
    }
    placeButtons();
}

void AiModelSettingsTabs::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeButtons();
}

void AiModelSettingsTabs::placeButtons()
{
    // Every label whole: one line when the widest label fits six times,
    // else two lines of three.
    int widest = 0;
    for (QPushButton *button : std::as_const(m_buttons))
        widest = std::max(widest, button->fontMetrics().horizontalAdvance(button->text()) + kTabTextPadding);
    const int columns = width() >= widest * int(m_buttons.size()) ? int(m_buttons.size()) : 3;
    if (columns == m_columns)
        return;
    m_columns = columns;
    for (qsizetype i = 0; i < m_buttons.size(); ++i)
        m_grid->addWidget(m_buttons[i], int(i / columns), int(i % columns));
    for (int c = 0; c < int(m_buttons.size()); ++c)
        m_grid->setColumnStretch(c, c < columns ? 1 : 0);
}

QPushButton *AiModelSettingsTabs::button(AiSettingsSource source) const
{
    return m_buttons.value(int(source));
}

ModelPickerRow::ModelPickerRow(const QString &label, const QString &value, const QStringList &items,
                               const QStringList &itemLabels, QWidget *parent)
    : DesktopSettingsRow(56, parent)
{
    const ToviraDesktopTheme &theme = aiRowsTheme();
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(16);
    auto *title = new QLabel(label, this);
    title->setFont(theme.font(theme.text.bodyLarge));
    layout->addWidget(title);
    m_combo = new QComboBox(this);
    m_combo->setObjectName(QStringLiteral("modelPickerCombo"));
    m_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_combo->setMinimumContentsLength(12);
    m_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    for (qsizetype i = 0; i < items.size(); ++i)
        m_combo->addItem(i < itemLabels.size() ? itemLabels.at(i) : items.at(i), items.at(i));
    m_combo->setCurrentIndex(int(items.indexOf(value)));
    m_combo->setEnabled(!items.isEmpty());
    layout->addWidget(m_combo, 1);
    connect(m_combo, &QComboBox::activated, this, [this](int index) {
        Q_EMIT picked(m_combo->itemData(index).toString());
    });
}

SettingsCheckboxRow::SettingsCheckboxRow(bool ticked, const QString &label, QWidget *parent)
    : DesktopSettingsRow(48, parent)
{
    const ToviraDesktopTheme &theme = aiRowsTheme();
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 4, 16, 4);
    layout->setSpacing(10);
    m_box = new QCheckBox(this);
    m_box->setChecked(ticked);
    layout->addWidget(m_box);
    auto *text = new QLabel(label, this);
    text->setObjectName(QStringLiteral("settingsRowTitle"));
    QFont font = theme.font(theme.text.bodyMedium);
    font.setPointSizeF(toviraPixelsToPoints(13.5));
    text->setFont(font);
    layout->addWidget(text, 1);
    setTappable(true);
    connect(this, &DesktopSettingsRow::tapped, this, [this, ticked] { Q_EMIT toggled(!ticked); });
    connect(m_box, &QCheckBox::clicked, this, [this](bool value) { Q_EMIT toggled(value); });
}

PlainMessageRow::PlainMessageRow(const QString &message, QWidget *parent)
    : QWidget(parent)
{
    const ToviraDesktopTheme &theme = aiRowsTheme();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    auto *label = new QLabel(message, this);
    label->setObjectName(QStringLiteral("plainMessage"));
    label->setWordWrap(true);
    label->setFont(theme.font(theme.text.bodyMedium));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, theme.mutedText);
    label->setPalette(palette);
    layout->addWidget(label);
}

SettingsTextFieldRow::SettingsTextFieldRow(const QString &label, const QString &value, const QString &hint,
                                           const QString &helper, bool secret, bool shown, QWidget *parent)
    : QWidget(parent)
{
    const ToviraDesktopTheme &theme = aiRowsTheme();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(4);
    auto *title = new QLabel(label, this);
    title->setFont(theme.font(theme.text.bodySmall));
    layout->addWidget(title);
    auto *line = new QHBoxLayout;
    m_field = new QLineEdit(value, this);
    m_field->setPlaceholderText(hint);
    // Keys and addresses: no completion, no input-method guessing.
    m_field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText
                                 | (secret ? Qt::ImhSensitiveData | Qt::ImhHiddenText : Qt::ImhNone));
    m_field->setEchoMode(secret && !shown ? QLineEdit::Password : QLineEdit::Normal);
    line->addWidget(m_field, 1);
    if (secret) {
        m_eye = new QPushButton(this);
        m_eye->setObjectName(QStringLiteral("secretEyeButton"));
        setToviraButtonKind(m_eye, ToviraButtonKind::icon);
        m_eye->setIcon(toviraGlyph(shown ? QStringLiteral("eye-off") : QStringLiteral("eye"), theme.mutedText));
        line->addWidget(m_eye);
        connect(m_eye, &QPushButton::clicked, this, &SettingsTextFieldRow::shownToggled);
    }
    layout->addLayout(line);
    if (!helper.isEmpty()) {
        auto *note = new QLabel(helper, this);
        note->setWordWrap(true);
        note->setFont(theme.font(theme.text.bodySmall));
        QPalette palette = note->palette();
        palette.setColor(QPalette::WindowText, theme.mutedText);
        note->setPalette(palette);
        layout->addWidget(note);
    }
    connect(m_field, &QLineEdit::textEdited, this, &SettingsTextFieldRow::edited);
    connect(m_field, &QLineEdit::returnPressed, this, &SettingsTextFieldRow::submitted);
}
