/*
 * Checks the rules for naming a new project folder and the creation of that folder under a chosen
 * parent. Creation validates the name with the same messages, then checks the parent and any
 * existing entry, and reports refusals as task errors.
 */
#include "services/workspace/project_folder_service.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

namespace {

struct ProjectNameCase {
    QString name;
    const char *message; // "" when accepted
};

// Each name gets the message of the first rule it breaks: " .. " is reported as a dot name, not
// for its final period. Reserved names ignore case and count up to the first dot, so "Aux.tar.gz"
// is refused while "con1" and "com0" pass.
TEST(ProjectFolderName, FollowsWindowsRulesInOrder)
{
    const QList<ProjectNameCase> cases{
        {QStringLiteral("  "), "请输入项目名称"},
        {QStringLiteral(" .. "), "项目名称不可使用 . 或 .."},
        {QStringLiteral("a:b"), "项目名称包含不可用字符"},
        {QStringLiteral("tab\there"), "项目名称包含不可用字符"},
        {QStringLiteral("name."), "项目名称不能以句点或空格结尾"},
        {QStringLiteral("con"), "该名称是 Windows 保留名称"},
        {QStringLiteral("LPT1.txt"), "该名称是 Windows 保留名称"},
        {QStringLiteral("Aux.tar.gz"), "该名称是 Windows 保留名称"},
        {QString(256, QLatin1Char('x')), "项目名称不能超过 255 个字符"},
        {QString(255, QLatin1Char('x')), ""},
        {QStringLiteral("con1"), ""},
        {QStringLiteral("console"), ""},
        {QStringLiteral("com0"), ""},
        {QStringLiteral(" trailing spaces  "), ""},
        {QStringLiteral("项目"), ""},
    };
    // No value means accepted, which is compared as an empty message.
    for (const ProjectNameCase &c : cases)
        EXPECT_EQ(ProjectFolderService::validateFolderName(c.name).value_or(QString()), QString::fromUtf8(c.message))
            << c.name.toStdString();
}

TEST(ProjectFolderCreate, MakesOneNewFolderUnderAnExistingParent)
{
    TempDir dir;
    const ProjectFolderService folders;
    // Blanks around both the name and the parent path are trimmed.
    const QString made = waitForTask(folders.create(QStringLiteral(" app  "), QLatin1Char(' ') + dir.path()));
    EXPECT_EQ(made, dir.filePath(QStringLiteral("app")));
    EXPECT_TRUE(QFileInfo(made).isDir());

    // The link's target does not exist, yet its name is taken, so creation must still refuse it.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("nowhere")), dir.filePath(QStringLiteral("dangling"))));
    dir.write(QStringLiteral("file"), "x");
    struct Case {
        const char *name;
        QString parent;
        const char *message;
    };
    const QList<Case> cases{
        {"app", QStringLiteral(" "), "请选择保存位置"},
        {"con", dir.path(), "该名称是 Windows 保留名称"},
        {"app", dir.filePath(QStringLiteral("missing")), "保存位置不存在"},
        {"app", dir.filePath(QStringLiteral("file")), "保存位置不存在"},
        {"app", dir.path(), "同名文件夹已经存在"},
        {"dangling", dir.path(), "同名文件夹已经存在"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(waitForError(folders.create(QString::fromUtf8(c.name), c.parent)), QString::fromUtf8(c.message))
            << c.name;
}

} // namespace
