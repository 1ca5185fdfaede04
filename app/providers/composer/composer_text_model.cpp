#include "providers/composer/composer_text_model.h"

#include <algorithm>

namespace {

bool composerCharReadsBackOtherwise(QChar c)
{
    switch (c.unicode()) {
    case u'\r':
    case QChar::LineSeparator:
    case QChar::ParagraphSeparator:
    case QChar::Nbsp:
        return true;
    default:
        return false;
    }
}

} // namespace

void ComposerTextModel::setValue(const QString &text, qsizetype base, qsizetype extent)
{
    // The field's document breaks a line at "\r\n", "\r", U+2028 and U+2029
    // and reads each back as "\n", and reads a no-break space as a space. The
    // model holds the text as the field reads it, so that both count the same
    // offsets; a "\r\n" loses its "\r", which moves the offsets behind it.
    if (std::none_of(text.begin(), text.end(), composerCharReadsBackOtherwise)) {
        assign(text, base, extent);
        return;
    }
    QString read;
    read.reserve(text.size());
    qsizetype readBase = base;
    qsizetype readExtent = extent;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') {
            if (base > i)
                --readBase;
            if (extent > i)
                --readExtent;
            continue;
        }
        if (c == QChar::Nbsp)
            read.append(u' ');
        else if (composerCharReadsBackOtherwise(c))
            read.append(u'\n');
        else
            read.append(c);
    }
    assign(read, readBase, readExtent);
}

void ComposerTextModel::assign(const QString &text, qsizetype base, qsizetype extent)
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
