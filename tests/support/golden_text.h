#pragma once

#include <QtCore/QFile>
#include <QtCore/QString>

#include <gtest/gtest.h>

// A golden text under the test target's source folder (`relativePath`
// without ".txt"), without the one line feed the file ends with.
inline QString goldenText(const QString &relativePath)
{
    QFile file(QStringLiteral(TOVIRA_TEST_SOURCE_DIR "/") + relativePath + QStringLiteral(".txt"));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing golden file " << relativePath.toStdString();
        return {};
    }
    QString text = QString::fromUtf8(file.readAll());
    text.chop(1);
    return text;
}
