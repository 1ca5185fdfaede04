#include "providers/composer/composer_text_model.h"

void ComposerTextModel::setValue(const QString &text, qsizetype base, qsizetype extent)
{
    if (text == m_text && base == m_base && extent == m_extent)
        return;
    m_text = text;
    m_base = base;
    m_extent = extent;
    Q_EMIT changed();
}

void ComposerTextModel::setFocus(bool focused)
{
    if (focused == m_focus)
        return;
    m_focus = focused;
    Q_EMIT focusChanged();
}

void ComposerTextModel::requestFocus()
{
    Q_EMIT focusRequested();
    setFocus(true);
}
