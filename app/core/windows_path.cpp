/*
 * Turns path text into a root and a list of names, and answers from these two alone. The
 * constructor picks the root from how the text starts and feeds the remaining names to append(),
 * which applies "." and ".."; joined() feeds it the other path's names in the same way. Stored
 * names keep their case, which is ignored only when two paths are matched.
 */
#include "core/windows_path.h"

namespace {

bool isWindowsSeparator(QChar c)
{
    return c == u'\\' || c == u'/';
}

bool isDriveLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The path's names between separators, empty ones dropped.
QStringList pathNames(QStringView text)
{
    QStringList found;
    qsizetype start = 0;
    // The index runs one past the last character, so that the end closes the final name as a
    // separator would.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isWindowsSeparator(text[i])) {
            if (i > start)
                found.append(text.mid(start, i - start).toString());
            start = i + 1;
        }
    }
    return found;
}

} // namespace

WindowsPath::WindowsPath(const QString &text)
{
    QStringList parts;
    if (text.size() >= 2 && isWindowsSeparator(text[0]) && isWindowsSeparator(text[1])) {
        // A share: its server and share names are part of the root.
        parts = pathNames(QStringView(text).mid(2));
        // These two names never reach append(), so no ".." can remove them: "//srv/share/../x"
        // gives the root "\\srv\share" and the single segment "x".
        m_root = QStringLiteral("\\\\") + parts.mid(0, 2).join(u'\\');
        parts = parts.mid(2);
    } else if (text.size() >= 2 && isDriveLetter(text[0]) && text[1] == u':') {
        const bool rooted = text.size() > 2 && isWindowsSeparator(text[2]);
        m_root = text.left(2) + (rooted ? QStringLiteral("\\") : QString());
        parts = pathNames(QStringView(text).mid(2));
    } else {
        if (!text.isEmpty() && isWindowsSeparator(text[0]))
            m_root = QStringLiteral("\\");
        parts = pathNames(text);
    }
    for (const QString &part : parts)
        append(part);
}

void WindowsPath::append(const QString &name)
{
    if (name == u".")
        return;
    if (name == u"..") {
        // A kept ".." is no name to climb out of, so "a/../../../b" becomes "..\..\b".
        if (!m_segments.isEmpty() && m_segments.last() != u"..")
            m_segments.removeLast();
        else if (m_root.isEmpty())
            m_segments.append(name);
        return;
    }
    m_segments.append(name);
}

QString WindowsPath::toString() const
{
    if (m_root.isEmpty())
        return m_segments.isEmpty() ? QStringLiteral(".") : m_segments.join(u'\\');
    if (m_segments.isEmpty())
        return m_root;
    // A share root needs a separator added, while "C:\" and "\" already end in one. "C:" must stay
    // bare, since "C:\foo" is another path than "C:foo".
    const bool needsSeparator = !m_root.endsWith(u'\\') && m_root.startsWith(u'\\') && m_root.size() > 1;
    return m_root + (needsSeparator ? QStringLiteral("\\") : QString()) + m_segments.join(u'\\');
}

WindowsPath WindowsPath::joined(const WindowsPath &other) const
{
    if (other.isAbsolute())
        return other;
    WindowsPath result = *this;
    for (const QString &segment : other.m_segments)
        result.append(segment);
    return result;
}

bool WindowsPath::contains(const WindowsPath &other) const
{
    // The size check keeps the loop below within the other list and rules out an equal path.
    if (!sameName(m_root, other.m_root) || other.m_segments.size() <= m_segments.size())
        return false;
    for (qsizetype i = 0; i < m_segments.size(); ++i) {
        if (!sameName(m_segments[i], other.m_segments[i]))
            return false;
    }
    return true;
}

QString WindowsPath::relativePathOf(const WindowsPath &descendant, QChar separator) const
{
    // Cuts by count and compares no names.
    return descendant.m_segments.mid(m_segments.size()).join(separator);
}

bool operator==(const WindowsPath &a, const WindowsPath &b)
{
    if (!sameName(a.m_root, b.m_root) || a.m_segments.size() != b.m_segments.size())
        return false;
    for (qsizetype i = 0; i < a.m_segments.size(); ++i) {
        if (!sameName(a.m_segments[i], b.m_segments[i]))
            return false;
    }
    return true;
}
