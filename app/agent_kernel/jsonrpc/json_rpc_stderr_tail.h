#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

// The last lines an agent wrote to standard error, kept short enough to go
// into an error message.
class JsonRpcStderrTail {
public:
    // Keeps the line among the newest 32, a line longer than 1024
    // characters cut there and marked with "...". The oldest lines go while
    // the joined text would be longer than 4096 characters; the newest line
    // always stays.
    void append(const QString &line);
    // The kept lines joined with " | ".
    QString text() const;

private:
    QStringList m_lines;
    // The length of text().
    qsizetype m_joinedSize = 0;
};
