/*
 * Shows the selected skills as a row of chips, rebuilt whole whenever the list differs from the
 * last one. A chip's button only emits removeRequested with the skill's id; the chip goes when the
 * owner answers with a new setSkills. The layout's last item is a stretch added by the
 * constructor, and both the clearing and the inserting rely on it staying last.
 */
#include "screens/composer/selected_skill_row.h"

#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

SelectedSkillRow::SelectedSkillRow(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("composer-selected-skills"));
    setFixedHeight(kHeight);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addStretch(1);
}

void SelectedSkillRow::setSkills(const QList<InstalledSkill> &skills)
{
    // An equal list keeps its chips, so repeated refreshes cost no rebuild.
    if (skills == m_skills)
        return;
    m_skills = skills;
    auto *layout = static_cast<QHBoxLayout *>(this->layout());
    while (layout->count() > 1) {
        QLayoutItem *item = layout->takeAt(0);
        // Later: the chip whose button asked for this is still in its click.
        if (QWidget *chip = item->widget()) {
            chip->hide();
            chip->deleteLater();
        }
        // takeAt hands over the layout item but not its widget, so the two are disposed of
        // separately.
        delete item;
    }
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    QColor tint = theme.colors.primary;
    tint.setAlphaF(0.1);
    for (qsizetype i = 0; i < skills.size(); ++i) {
        const InstalledSkill &skill = skills.at(i);
        auto *chip = new QWidget(this);
        chip->setObjectName(QStringLiteral("composer-skill-chip-") + skill.id);
        chip->setAttribute(Qt::WA_StyledBackground);
        // Naming the chip keeps the background off its label and button. The radius of 14 is half
        // the chip's height of 28, which rounds the ends fully.
        chip->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 14px; }")
                                .arg(chip->objectName(), tint.name(QColor::HexArgb)));
        chip->setFixedHeight(28);
        auto *chipLayout = new QHBoxLayout(chip);
        chipLayout->setContentsMargins(10, 0, 4, 0);
        chipLayout->setSpacing(2);
        auto *label = new QLabel(QStringLiteral("#") + skill.name, chip);
        ToviraTextStyle style = theme.text.bodySmall;
        style.weight = 600;
        label->setFont(theme.font(style));
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, theme.colors.primary);
        label->setPalette(palette);
        chipLayout->addWidget(label);
        auto *remove = new QToolButton(chip);
        remove->setObjectName(QStringLiteral("composer-skill-remove"));
        remove->setAutoRaise(true);
        remove->setIcon(toviraGlyph(QStringLiteral("x"), theme.colors.primary));
        remove->setIconSize(QSize(12, 12));
        remove->setFixedSize(20, 20);
        // Copied, because the reference points into the caller's list, which may be gone by the
        // time of the click.
        const QString id = skill.id;
        connect(remove, &QToolButton::clicked, this, [this, id] { Q_EMIT removeRequested(id); });
        chipLayout->addWidget(remove);
        layout->insertWidget(int(i), chip);
        chip->show();
    }
}
