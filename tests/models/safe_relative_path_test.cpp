/*
 * Checks two guards for names that end up on disk: safeRelativePath judges a whole relative path,
 * and pathSegmentForId turns an arbitrary id into one folder or file name.
 */
#include "models/safe_relative_path.h"

#include "core/sha256.h"

#include "support/text_fixture.h"

#include <gtest/gtest.h>

TEST(SafeRelativePath, RefusesEverythingThatCouldLeaveTheFolder)
{
    // Segments that are empty, "." or ".." are refused, which also rules out leading, doubled and
    // trailing slashes; "..." is an ordinary name. The last entry is joined from pieces to put a
    // null character inside the string.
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

TEST(SafePathSegment, KeepsPlainIdsAndHashesEverythingElse)
{
    const std::pair<QString, bool> cases[] = {
        {q("sess_01HZX-9"), true},   {q("中文会话"), true},       {q(".hidden"), true},
        {q(""), false},              {q("."), false},           {q(".."), false},
        {q("a/b"), false},           {q("..\\..\\x"), false},   {q("C:"), false},
        {q("name."), false},         {q("name "), false},       {q("a\tb"), false},
        {q("a*b"), false},           {QString(129, QLatin1Char('x')), false},
    };
    for (const auto &[id, safe] : cases) {
        EXPECT_EQ(isSafePathSegment(id), safe) << id.toStdString();
        const QString segment = pathSegmentForId(id);
        EXPECT_EQ(segment, safe ? id : sha256Hex(id.toUtf8())) << id.toStdString();
        // The replacement has to pass the same check, or a hashed id could not be used as a name.
        EXPECT_TRUE(isSafePathSegment(segment));
    }
}
