/*
 * Draws a flat button with the chosen model and effort, and opens a menu of choices above it.
 * setInputs stores the inputs and derives m_face, the whole label; fitLabel then puts either
 * m_face or a cut of it on the button, so text() and m_face can differ. Clicks go through
 * toggleMenu, which builds a new menu from the stored inputs, and a chosen line calls one of the
 * owner's actions. A choice does not change the face by itself: that waits for the next setInputs.
 */
#include "screens/composer/model_selector.h"

#include "l10n/tovira_localizations_context.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtGui/QFontMetrics>
#include <QtGui/QResizeEvent>
#include <QtWidgets/QMenu>

#include <algorithm>

ModelSelector::ModelSelector(QWidget *parent, const ToviraLocalizationsContext &l10n, Actions actions)
    : QToolButton(parent)
    , m_l10n(l10n)
    , m_actions(std::move(actions))
{
    Q_ASSERT(m_actions.chooseModel && m_actions.chooseEffort && m_actions.openSettings && m_actions.startDevinLogin);
    setObjectName(QStringLiteral("composer-model-selector"));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Right to left puts the icon after the text, so the arrow stands at the label's right.
    setLayoutDirection(Qt::RightToLeft);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(kFaceHeight);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setIcon(toviraGlyph(QStringLiteral("chevron-down"), ToviraDesktopTheme::light().mutedText));
    connect(this, &QToolButton::clicked, this, &ModelSelector::toggleMenu);
    // The face's default label and effort follow a change of language.
    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, [this] { setInputs(m_inputs); });
    setInputs({});
}

// The parameter is a copy, so the locale handler can pass m_inputs itself and have it moved back
// in.
void ModelSelector::setInputs(ModelSelectorInputs inputs)
{
    m_inputs = std::move(inputs);
    const bool showEffort = modelSelectorShowsEffort(m_inputs.selected.source, m_inputs.effortOptions);
    m_face = modelDisplayLabel(m_l10n.tr(QStringLiteral("默认模型")), showEffort, m_inputs.selected.modelId,
                               m_inputs.selectedEffort, m_l10n.localizations());
    setToolTip(m_face);
    setText(m_face);
    updateGeometry();
    fitLabel();
}

namespace {

// The width a tool button gives its text.
int modelSelectorTextWidth(const QFontMetrics &metrics, const QString &text)
{
    return metrics.size(Qt::TextShowMnemonic, text).width();
}

} // namespace

// Takes the current text's width out of the button's own hint, which leaves the arrow and padding.
// A whole or a cut text gives the same result: a hint of 150 with a text of 110 gives 40, and so
// does 100 with 60.
int ModelSelector::chromeWidth() const
{
    return QToolButton::sizeHint().width() - modelSelectorTextWidth(fontMetrics(), text());
}

// Measured from m_face, so a cut label still asks for its full width and can grow back.
QSize ModelSelector::sizeHint() const
{
    return QSize(chromeWidth() + modelSelectorTextWidth(fontMetrics(), m_face), kFaceHeight);
}

QSize ModelSelector::minimumSizeHint() const
{
    // A short label is not widened to the minimum: one of 40 asks for 40, one of 200 asks for 56.
    const int label = std::min(modelSelectorTextWidth(fontMetrics(), m_face), int(kMinLabelWidth));
    return QSize(chromeWidth() + label, kFaceHeight);
}

void ModelSelector::resizeEvent(QResizeEvent *event)
{
    QToolButton::resizeEvent(event);
    fitLabel();
}

void ModelSelector::fitLabel()
{
    // The whole label where it fits; otherwise the model's name, which comes
    // first, is kept before the effort.
    const int room = width() - chromeWidth();
    // With a width of 140 and 40 of chrome the room is 100: a label of 90 stays whole, one of 130
    // is cut.
    const QString shown = modelSelectorTextWidth(fontMetrics(), m_face) <= room
                              ? m_face
                              : fontMetrics().elidedText(m_face, Qt::ElideRight, room);
    if (shown != text())
        setText(shown);
}

// The menu is a child of this button and outlives its closing unless the caller arranges
// otherwise, as toggleMenu does with WA_DeleteOnClose.
QMenu *ModelSelector::buildMenu()
{
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("model-selector-menu"));
    const QColor check = ToviraDesktopTheme::light().colors.primary;
    for (const ModelSelectorSubmenu &section : buildModelSelectorMenu(m_inputs, m_l10n.localizations())) {
        QMenu *submenu = menu->addMenu(section.translateTitle ? m_l10n.tr(section.title) : section.title);
        for (const ModelSelectorLine &line : section.lines) {
            const QString text = line.translate ? m_l10n.tr(line.text) : line.text;
            QAction *action =
                submenu->addAction(fontMetrics().elidedText(text, Qt::ElideRight, kMaxLineWidth));
            action->setEnabled(line.enabled);
            if (line.checked)
                action->setIcon(toviraGlyph(QStringLiteral("check"), check));
            // The line is captured by value, since the built list is gone once the loop ends.
            connect(action, &QAction::triggered, this, [this, line] {
                switch (line.action) {
                case ModelSelectorLine::Action::chooseModel:
                    m_actions.chooseModel(line.model);
                    break;
                case ModelSelectorLine::Action::chooseEffort:
                    m_actions.chooseEffort(line.effort);
                    break;
                case ModelSelectorLine::Action::startDevinLogin:
                    m_actions.startDevinLogin();
                    break;
                case ModelSelectorLine::Action::openSettings:
                    m_actions.openSettings();
                    break;
                case ModelSelectorLine::Action::none:
                    break;
                }
            });
        }
    }
    menu->addSeparator();
    connect(menu->addAction(m_l10n.tr(QStringLiteral("模型设置"))), &QAction::triggered, this,
            [this] { m_actions.openSettings(); });
    return menu;
}

void ModelSelector::toggleMenu()
{
    // A menu closed a moment ago may not be deleted yet: only a shown one
    // is closed by the click.
    if (m_menu && m_menu->isVisible()) {
        m_menu->close();
        return;
    }
    QMenu *menu = buildMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_menu = menu;
    // The menu's bottom lands 4 pixels above the button: a height of 200 gives y = -204.
    menu->popup(mapToGlobal(QPoint(0, -menu->sizeHint().height() - 4)));
}
