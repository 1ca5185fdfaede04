#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

// A path read by Windows rules on every host: "\" and "/" both separate, a
// drive ("C:"), a share ("\\server\share") or a leading separator roots it,
// names compare without case, and "." and ".." are collapsed. The remote
// side of a Codex execution environment is always a Windows machine, so its
// paths are checked with this and never with the host's own rules.
class WindowsPath {
public:
    // Parses and normalises. A ".." that would climb above the root of an
    // absolute path stays at the root, as Windows resolves it; a relative
    // path keeps its leading ".." segments.
    explicit WindowsPath(const QString &text);

    // "C:\", "C:" (drive-relative), "\\server\share", "\" or "" (relative).
    const QString &root() const { return m_root; }
    const QStringList &segments() const { return m_segments; }
    // Rooted in any way, a drive-relative "C:foo" included: such a path
    // cannot be placed under another folder.
    bool isAbsolute() const { return !m_root.isEmpty(); }

    // With "\" separators; "." for an empty relative path.
    QString toString() const;
    // `other` itself when it is absolute, else this path followed by it.
    WindowsPath joined(const WindowsPath &other) const;
    // Whether `other` lies strictly below this path: the same root and this
    // path's segments as its first ones, compared without case.
    bool contains(const WindowsPath &other) const;
    // The segments of `descendant` below this path, joined by `separator`;
    // only meaningful when contains(descendant).
    QString relativePathOf(const WindowsPath &descendant, QChar separator = u'\\') const;

    // Equal after normalising, compared without case.
    friend bool operator==(const WindowsPath &a, const WindowsPath &b);

private:
    // One name at the end, "." and ".." applied.
    void append(const QString &name);

    QString m_root;
    QStringList m_segments;
};
