#include "models/safe_relative_path.h"

#include "support/text_fixture.h"

#include <gtest/gtest.h>

TEST(SafeRelativePath, RefusesEverythingThatCouldLeaveTheFolder)
{
    const std::pair<QString, bool> cases[] = {
        {q("bin/codex.exe"), true},    {q(".hidden/x"), true},       {q("a/.../b"), true},
        {q("./bin/codex.exe"), false}, {q("bin//codex.exe"), false}, {q("C:/codex.exe"), false},
        {q("/bin/codex.exe"), false},  {q("bin\\codex.exe"), false}, {q("bin/../x"), false},
        {q(".."), false},              {q(""), false},               {q("bin/"), false},
        {q("file:stream"), false},     {QString(QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b")), false},
    };
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(safeRelativePath(path), expected) << path.toStdString();
}
