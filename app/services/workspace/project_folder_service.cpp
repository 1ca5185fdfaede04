/*
 * Checks a proposed folder name against Windows' naming rules, then makes that one folder beneath
 * an existing parent. create() calls validateFolderName() first, which answers with a message to
 * show or with none, and each refusal becomes an exception, so a path is joined only from an
 * accepted name. Nothing is kept between calls.
 */
#include "services/workspace/project_folder_service.h"

#include "core/path_style.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringView>

std::optional<QString> ProjectFolderService::validateFolderName(const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("请输入项目名称");
    if (trimmed == QLatin1String(".") || trimmed == QLatin1String(".."))
        return QStringLiteral("项目名称不可使用 . 或 ..");
    for (const QChar c : trimmed) {
        if (c.unicode() < 0x20 || QStringView(u"<>:\"/\\|?*").contains(c))
            return QStringLiteral("项目名称包含不可用字符");
    }
    if (trimmed.endsWith(QLatin1Char('.')))
        return QStringLiteral("项目名称不能以句点或空格结尾");
    // A reserved name stays reserved with an extension: "con.txt" and "COM1" match, "console" and
    // "com10" do not.
    static const QRegularExpression reserved(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\\..*)?$"),
                                             QRegularExpression::CaseInsensitiveOption
                                                 | QRegularExpression::DotMatchesEverythingOption);
    if (reserved.match(trimmed).hasMatch())
        return QStringLiteral("该名称是 Windows 保留名称");
    if (trimmed.size() > kMaxNameLength)
        return QStringLiteral("项目名称不能超过 255 个字符");
    return std::nullopt;
}

QCoro::Task<QString> ProjectFolderService::create(QString name, QString parent) const
{
    const QString parentFolder = parent.trimmed();
    if (parentFolder.isEmpty())
        throw ProjectFolderException(QStringLiteral("请选择保存位置"));
    if (const std::optional<QString> refused = validateFolderName(name))
        throw ProjectFolderException(*refused);
    if (!QFileInfo(parentFolder).isDir())
        throw ProjectFolderException(QStringLiteral("保存位置不存在"));
    const QString path = joinPath(hostPathStyle(),
                                  {QDir::toNativeSeparators(QFileInfo(parentFolder).absoluteFilePath()), name.trimmed()});
    const QFileInfo existing(path);
    // exists() follows a link and is false for one whose target is gone, so isSymLink() catches
    // that case.
    if (existing.exists() || existing.isSymLink())
        throw ProjectFolderException(QStringLiteral("同名文件夹已经存在"));
    // mkdir makes a single level and also fails when the folder appeared after the check above.
    if (!QDir().mkdir(path))
        throw ProjectFolderException(QStringLiteral("无法在所选位置创建文件夹"));
    co_return path;
}
