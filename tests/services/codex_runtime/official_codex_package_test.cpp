/*
 * Checks which files a platform's package must hold before it is repackaged as a runtime archive.
 * Each case builds a gzipped tar in a temporary folder from a list of files and a package
 * description, and passes it to repackageOfficialCodexPackage with a layout. The result is either
 * a manifest that agrees with the layout or an error with no ZIP left behind. The file lists are
 * kept apart from the layout table on purpose, so a wrong entry in the table cannot confirm
 * itself.
 */
#include "services/codex_runtime/official_codex_package.h"

#include "core/errors.h"

#include "support/temp_dir.h"
#include "support/text_fixture.h"
#include "support/zip_fixture.h"

#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Goes into both the release and the package description, so a version mismatch is never what
// refuses a case.
const char kPackageVersion[] = "0.172.0";

// What each platform's published package holds below its vendor folder,
// written out as the registry serves it rather than taken from the layout
// table under test.
const QStringList kLinuxPackage{
    q("codex-package.json"),
    q("bin/codex"),
    q("bin/codex-code-mode-host"),
    q("codex-path/rg"),
    q("codex-resources/bwrap"),
    q("codex-resources/voice/manifest.json"),
};
const QStringList kWindowsPackage{
    q("codex-package.json"),
    q("bin/codex.exe"),
    q("bin/codex-code-mode-host.exe"),
    q("codex-path/rg.exe"),
    q("codex-resources/codex-command-runner.exe"),
    q("codex-resources/codex-windows-sandbox-setup.exe"),
};

struct LayoutCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // and underscores only.
    const char *name;
    std::function<const CodexRuntimeLayout &()> layout;
    // The target and entry point the package describes itself with.
    const char *target;
    const char *entrypoint;
    QStringList files;
    // Empty when the package is accepted.
    const char *error;
};

// Works on its own copy, so the shared lists stay whole. A misspelt name removes nothing, and the
// case would then describe a complete package.
QStringList without(QStringList files, const char *file)
{
    files.removeAll(q(file));
    return files;
}

class OfficialPackageLayouts : public ::testing::TestWithParam<LayoutCase> {};

} // namespace

TEST_P(OfficialPackageLayouts, APlatformsPackageIsCompleteWithExactlyWhatItsPublishedBuildHolds)
{
    const LayoutCase &c = GetParam();
    const CodexRuntimeLayout &layout = c.layout();
    // The folder follows the package's own target, not the layout's. In linux_package_for_windows
    // the files therefore lie under the Linux target while the Windows layout is asked for.
    const QString vendor = q("package/vendor/") + q(c.target) + u'/';
    QList<ZipEntry> entries{ZipEntry::file(q("package/package.json"), R"({"name":"@openai/codex"})")};
    for (const QString &file : c.files) {
        QByteArray content = "content of " + file.toUtf8();
        // The description is the one runtime file that needs real content; for the others a
        // distinct, non-empty text is enough.
        if (file == u"codex-package.json")
            content = QByteArray(R"({"version":")") + kPackageVersion + R"(","target":")" + c.target + R"(","entrypoint":")"
                      + c.entrypoint + R"("})";
        entries.append(ZipEntry::file(vendor + file, content, 0755));
    }
    TempDir dir;
    const QString tarball = dir.write(q("package.tgz"), tarGzArchive(entries));
    const QString zip = dir.filePath(q("runtime.zip"));
    // A well-formed digest of 64 bytes, but not the tarball's own. The accepted cases show that
    // this call does not compare the two.
    const OfficialCodexRelease release{q(kPackageVersion), QUrl(q("https://registry.example/codex.tgz")),
                                       q("sha512-") + QString::fromLatin1(QByteArray(64, 'x').toBase64())};

    try {
        const CodexRuntimeManifest manifest =
            repackageOfficialCodexPackage(tarball, zip, release, layout, OfficialCodexPackageLimits{});
        // Reached only when nothing was thrown, so a case that expects an error fails here.
        EXPECT_STREQ(c.error, "") << "accepted";
        EXPECT_EQ(manifest.platform, layout.platform);
        // package/package.json lies outside the vendor folder and is not counted: seven entries
        // give six manifest files.
        EXPECT_EQ(manifest.files.size(), c.files.size());
        EXPECT_EQ(manifest.executableRelativePath(layout), layout.executablePath);
    } catch (const AppError &error) {
        EXPECT_EQ(error.message(), q(c.error));
        EXPECT_FALSE(QFileInfo::exists(zip));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfficialPackageLayouts,
    ::testing::Values(
        LayoutCase{"linux_as_published", &CodexRuntimeLayout::linuxX64, "x86_64-unknown-linux-musl", "bin/codex",
                   kLinuxPackage, ""},
        LayoutCase{"linux_without_bubblewrap", &CodexRuntimeLayout::linuxX64, "x86_64-unknown-linux-musl",
                   "bin/codex", without(kLinuxPackage, "codex-resources/bwrap"), "Official Codex runtime is incomplete"},
        LayoutCase{"linux_without_rg", &CodexRuntimeLayout::linuxX64, "x86_64-unknown-linux-musl", "bin/codex",
                   without(kLinuxPackage, "codex-path/rg"), "Official Codex runtime is incomplete"},
        LayoutCase{"windows_as_published", &CodexRuntimeLayout::windowsX64, "x86_64-pc-windows-msvc",
                   "bin/codex.exe", kWindowsPackage, ""},
        LayoutCase{"windows_without_sandbox_setup", &CodexRuntimeLayout::windowsX64, "x86_64-pc-windows-msvc",
                   "bin/codex.exe", without(kWindowsPackage, "codex-resources/codex-windows-sandbox-setup.exe"),
                   "Official Codex runtime is incomplete"},
        LayoutCase{"linux_package_for_windows", &CodexRuntimeLayout::windowsX64, "x86_64-unknown-linux-musl",
                   "bin/codex", kLinuxPackage, "Official Codex runtime is incomplete"}),
    [](const auto &info) { return std::string(info.param.name); });
