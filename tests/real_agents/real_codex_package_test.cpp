#include "real_agent_install.h"

#include "models/codex_runtime_layout.h"
#include "services/codex_runtime/official_codex_package.h"

#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QSysInfo>

#include <gtest/gtest.h>

// The pinned Linux package as the registry serves it, rebuilt from its
// installed copy (npm unpacks the tarball's "package/" folder into the
// package's folder): the Linux layout must take it as a complete runtime.
TEST(RealCodexPackageTest, ThePinnedLinuxPackageIsAcceptedAsACompleteRuntime)
{
    const RealAgentProgram codex = realCodexProgram();
    if (!codex.isAvailable())
        GTEST_SKIP() << codex.unavailableReason.toStdString();
    if (QSysInfo::buildCpuArchitecture() != QLatin1String("x86_64"))
        GTEST_SKIP() << "the Linux layout describes the x86-64 build";
    // <package>/vendor/<target>/bin/codex
    QDir package(QFileInfo(codex.path).absolutePath());
    for (int up = 0; up < 3; ++up)
        package.cdUp();

    TempDir dir;
    const QString tarball = dir.filePath(QStringLiteral("codex-linux-x64.tgz"));
    QProcess tar;
    tar.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString folder = package.dirName();
    package.cdUp();
    tar.start(QStringLiteral("tar"), {QStringLiteral("-C"), package.path(), QStringLiteral("--transform"),
                                      QStringLiteral("s,^") + folder + QStringLiteral(",package,"),
                                      QStringLiteral("-I"), QStringLiteral("gzip -1"), QStringLiteral("-cf"), tarball,
                                      folder});
    // A bound, not an expectation: packing 430 MB takes a few seconds.
    ASSERT_TRUE(tar.waitForFinished(600000));
    ASSERT_EQ(tar.exitCode(), 0);

    const OfficialCodexRelease release{requiredCodexVersion(),
                                       QUrl(QStringLiteral("https://registry.npmjs.org/codex-linux-x64.tgz")),
                                       QStringLiteral("sha512-") + QString::fromLatin1(QByteArray(64, 'x').toBase64())};
    const CodexRuntimeLayout &layout = CodexRuntimeLayout::linuxX64();
    const QString zip = dir.filePath(QStringLiteral("runtime.zip"));
    const CodexRuntimeManifest manifest =
        repackageOfficialCodexPackage(tarball, zip, release, layout, OfficialCodexPackageLimits{});
    EXPECT_EQ(manifest.version, requiredCodexVersion());
    EXPECT_EQ(manifest.executableRelativePath(layout), layout.executablePath);
    QStringList files;
    for (const CodexRuntimeManifestFile &file : manifest.files)
        files.append(file.path);
    for (const QString &required : layout.requiredFiles)
        EXPECT_TRUE(files.contains(required)) << required.toStdString();
}
