/*
 * Exercises path confinement, reading and writing against real files and links in a temporary
 * folder. The fixture builds the same tree anew for each test, and its path helpers give a path as
 * a caller would send it and as it should look once resolved. Confinement is tested first by
 * itself, then again through reads and writes, where a refused path must come back as an error
 * answer and leave the files outside the root untouched.
 */
#include "agent_kernel/devin/devin_workspace_files.h"

#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// A root with a file, a link to a file outside it, a linked sub-folder that
// leads outside and a sibling folder whose name begins like the root's.
class DevinWorkspaceFilesTest : public ::testing::Test {
protected:
    DevinWorkspaceFilesTest()
    {
        folder.write(QStringLiteral("root/inside.txt"), "inside");
        folder.write(QStringLiteral("outside/secret.txt"), "secret");
        folder.write(QStringLiteral("root-other/next.txt"), "next");
        // QFile::link takes the target first and the new link's own path second.
        QFile::link(folder.filePath(QStringLiteral("outside/secret.txt")), folder.filePath(QStringLiteral("root/link.txt")));
        QFile::link(folder.filePath(QStringLiteral("outside")), folder.filePath(QStringLiteral("root/linked")));
        // The target is never created, so this link exists while what it names does not.
        QFile::link(folder.filePath(QStringLiteral("outside/nothing.txt")), folder.filePath(QStringLiteral("root/dangling")));
    }

    QString path(const char *relative) const { return folder.filePath(QString::fromUtf8(relative)); }
    // Only the temporary folder is made canonical, since it may itself lie behind a link. The rest
    // is appended as text because canonicalFilePath gives an empty string for a path that doesn't
    // exist, such as root/a/b/new.txt.
    QString resolved(const char *relative) const
    {
        return QFileInfo(folder.path()).canonicalFilePath() + QLatin1Char('/') + QString::fromUtf8(relative);
    }
    QStringList roots() const { return {path("root")}; }

    TempDir folder;
};

} // namespace

TEST_F(DevinWorkspaceFilesTest, APathIsTakenOnlyInsideARootWhereverItsLinksLead)
{
    struct Case {
        const char *name;
        QString path;
        std::optional<QString> expected;
    };
    // Links are judged by where they lead, and a new file by the folders above it that exist. A
    // ".." is refused even when the path would end inside, as with root/a/../inside.txt. The path
    // root-other/next.txt starts with the same characters as the root, so a bare prefix comparison
    // would wrongly accept it.
    const Case cases[] = {
        {"file inside", path("root/inside.txt"), resolved("root/inside.txt")},
        {"the root itself", path("root"), resolved("root")},
        {"new file in new folders", path("root/a/b/new.txt"), resolved("root/a/b/new.txt")},
        {"link to a file outside", path("root/link.txt"), std::nullopt},
        {"new file below a linked folder", path("root/linked/new.txt"), std::nullopt},
        {"link that leads nowhere", path("root/dangling"), std::nullopt},
        {"parent segment", path("root") + QStringLiteral("/../outside/secret.txt"), std::nullopt},
        {"parent segment that comes back", path("root") + QStringLiteral("/a/../inside.txt"), std::nullopt},
        {"relative", QStringLiteral("inside.txt"), std::nullopt},
        {"sibling that begins like the root", path("root-other/next.txt"), std::nullopt},
        {"blank", QStringLiteral("  "), std::nullopt},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        const std::optional<QString> confined = DevinWorkspaceFiles::confine(roots(), row.path);
        EXPECT_EQ(confined, row.expected ? std::optional(QDir::toNativeSeparators(*row.expected)) : std::nullopt);
    }
    // With no roots, even an existing file is refused.
    EXPECT_EQ(DevinWorkspaceFiles::confine({}, path("root/inside.txt")), std::nullopt);
    // A blank root neither matches nor stops the search: the second root still admits the file.
    EXPECT_EQ(DevinWorkspaceFiles::confine({QStringLiteral(" "), path("outside")}, path("outside/secret.txt")),
              QDir::toNativeSeparators(resolved("outside/secret.txt")));
}

TEST_F(DevinWorkspaceFilesTest, ReadsAnswerTheTextOrTheirError)
{
    // In UTF-8 the byte e9 opens a three-byte sequence, and here nothing follows it, so decoding
    // must fail.
    folder.write(QStringLiteral("root/latin1.txt"), QByteArray("caf\xe9"));
    // One byte over the limit, while the next file is exactly at it; together they show that the
    // limit itself is still readable.
    folder.write(QStringLiteral("root/big.bin"), QByteArray(DevinWorkspaceFiles::kReadLimit + 1, 'a'));
    folder.write(QStringLiteral("root/limit.txt"), QByteArray(DevinWorkspaceFiles::kReadLimit, 'a'));
    struct Case {
        const char *name;
        QString path;
        qint64 code;
        QString message;
    };
    // A path that is refused or names no file answers -32602; a file that is found but can't be
    // delivered as text answers -32603. The messages carry the resolved native path, except for
    // the refusal, which does not reveal it.
    const Case cases[] = {
        {"outside", path("outside/secret.txt"), -32602, QStringLiteral("Path outside workspace roots")},
        {"missing", path("root/missing.txt"), -32602,
         QStringLiteral("File not found: ") + QDir::toNativeSeparators(resolved("root/missing.txt"))},
        {"not UTF-8", path("root/latin1.txt"), -32603,
         QStringLiteral("File is not valid UTF-8: ") + QDir::toNativeSeparators(resolved("root/latin1.txt"))},
        {"past the limit", path("root/big.bin"), -32603,
         QStringLiteral("File is larger than 16 MiB: ") + QDir::toNativeSeparators(resolved("root/big.bin"))},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        const DevinWorkspaceFiles::Answer answer = DevinWorkspaceFiles::read(roots(), row.path);
        EXPECT_FALSE(answer.result);
        EXPECT_EQ(answer.errorCode, row.code);
        EXPECT_EQ(answer.errorMessage, row.message);
    }
    const DevinWorkspaceFiles::Answer inside = DevinWorkspaceFiles::read(roots(), path("root/inside.txt"));
    ASSERT_TRUE(inside.result);
    EXPECT_EQ(inside.result->json(), Json({{"content", "inside"}}));
    const DevinWorkspaceFiles::Answer atLimit = DevinWorkspaceFiles::read(roots(), path("root/limit.txt"));
    ASSERT_TRUE(atLimit.result);
    EXPECT_EQ(atLimit.result->json()["content"].get<std::string>().size(), std::size_t(DevinWorkspaceFiles::kReadLimit));
}

TEST_F(DevinWorkspaceFilesTest, WritesMakeTheirFoldersReplaceTheFileAndStayInside)
{
    const DevinWorkspaceFiles::Answer created =
        DevinWorkspaceFiles::write(roots(), path("root/new/deeper/made.txt"), QStringLiteral("é\n"));
    ASSERT_TRUE(created.result);
    EXPECT_EQ(created.result->json(), Json::object());
    EXPECT_EQ(created.path, QDir::toNativeSeparators(resolved("root/new/deeper/made.txt")));
    // The accented letter takes two bytes in UTF-8 and the newline stays a single byte.
    EXPECT_EQ(folder.read(QStringLiteral("root/new/deeper/made.txt")), QByteArray("\xc3\xa9\n"));

    // Empty text is a valid write: the six old bytes must be gone, not kept.
    const DevinWorkspaceFiles::Answer replaced = DevinWorkspaceFiles::write(roots(), path("root/inside.txt"), QString());
    ASSERT_TRUE(replaced.result);
    EXPECT_EQ(folder.read(QStringLiteral("root/inside.txt")), QByteArray());

    // The first two paths pass through a linked folder, the second with a subfolder still to be
    // made; the third is itself a link to a file.
    for (const char *refused : {"root/linked/planted.txt", "root/linked/sub/planted.txt", "root/link.txt"}) {
        SCOPED_TRACE(refused);
        const DevinWorkspaceFiles::Answer answer = DevinWorkspaceFiles::write(roots(), path(refused), QStringLiteral("x"));
        EXPECT_FALSE(answer.result);
        EXPECT_EQ(answer.errorCode, -32602);
        EXPECT_EQ(answer.errorMessage, QStringLiteral("Path outside workspace roots"));
    }
    EXPECT_FALSE(folder.exists(QStringLiteral("outside/planted.txt")));
    // The check has to come before folders are created, or a refused write would still leave this
    // one outside the root.
    EXPECT_FALSE(folder.exists(QStringLiteral("outside/sub")));
    EXPECT_EQ(folder.read(QStringLiteral("outside/secret.txt")), QByteArray("secret"));
}
