#pragma once

#include "core/json.h"

#include "support/dev_cloud_process.h"
#include "support/loopback_program.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

// The kernel-fixes self-test as the loopback program runs it, for the tests
// of that program with a fake and with the real Claude Code.

// Stores configuration the test reads first through the program's own stores,
// in the program's environment (see kernel_fixes_configuration_writer);
// gives why not, or nothing.
inline QString storeKernelFixesConfiguration(LoopbackProgram &program, const QStringList &arguments)
{
    const ProgramRun written =
        program.runHelper(QStringLiteral(TOVIRA_KERNEL_FIXES_CONFIGURATION_WRITER), arguments, {});
    if (written.exitCode == 0)
        return {};
    return QStringLiteral("kernel_fixes_configuration_writer ended with %1: %2")
        .arg(written.exitCode)
        .arg(QString::fromUtf8(written.output));
}

// Runs the program with the test's switch and these variables; the document
// goes to a folder that does not exist yet.
inline ProgramRun runKernelFixesProgram(LoopbackProgram &program, QList<std::pair<QString, QString>> variables)
{
    const QString resultPath = program.folder().filePath(QStringLiteral("results/kernel-fixes.json"));
    variables.append({{QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST"), QStringLiteral("desktop_kernel_fixes")},
                      {QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), resultPath}});
    return program.run(variables, resultPath);
}

// The document with its end time checked for its form and then blanked, so
// that the rest compares whole.
inline Json kernelFixesDocumentWithoutEndTime(Json document)
{
    const QString finishedAt = json::text(document, "finished_at");
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?Z$)"))
                    .match(finishedAt)
                    .hasMatch())
        << finishedAt.toStdString();
    document["finished_at"] = "";
    return document;
}

// An answer of the cloud to the development account, as another device sees
// it after the run.
inline Json asKernelFixesAccount(LoopbackProgram &program, const QByteArray &method, const QString &path)
{
    DevCloudProcess &cloud = program.cloud();
    return cloud.sendAs(json::text(cloud.signIn(), "token"), method, path).json();
}
