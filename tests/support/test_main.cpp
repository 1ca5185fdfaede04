#include "devcloud/event_wait.h"
#include "devcloud/misuse_report.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>

#include <gtest/gtest.h>

#include <cstdio>

// Compiled into each test binary: those that test screens make a widget
// application with the pinned look, the others a core application.
#if defined(TOVIRA_TEST_WIDGETS)
#include "widget_test_environment.h"

#include <QtWidgets/QApplication>
#endif

int main(int argc, char **argv)
{
    // Tests that expect a warning must not end the process, and tests that
    // read what was logged must see it whatever the user's logging setup.
    // The variables are read once, when the first message is logged or the
    // application is made; child processes inherit their absence.
    for (const char *variable : {"QT_FATAL_WARNINGS", "QT_FATAL_CRITICALS", "QT_LOGGING_RULES", "QT_LOGGING_CONF"})
        qunsetenv(variable);
    ::testing::InitGoogleTest(&argc, argv);
#if defined(TOVIRA_TEST_WIDGETS)
#if defined(TOVIRA_TEST_NEEDS_DISPLAY)
    // Tests that need a real X server skip themselves without one.
    if (qgetenv("QT_QPA_PLATFORM") == "xcb" && qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "no X server (DISPLAY is not set): skipped\n");
        return 77;
    }
#endif
    prepareWidgetTestEnvironment();
    QApplication app(argc, argv);
    pinWidgetTestApplication(app);
#else
    QCoreApplication app(argc, argv);
#endif
#if defined(TOVIRA_TEST_JOURNEYS)
    setEventWaitsSpin(true);
#endif
    // A fake server used wrongly fails the test that used it.
    setMisuseReporter([](const QString &what) { ADD_FAILURE() << what.toStdString(); });
    // Rules set here outrank every qtlogging.ini: Qt's own default.
    QLoggingCategory::setFilterRules(QStringLiteral("*=true\nqt.*.debug=false\nqt.*.info=false"));
    const int status = RUN_ALL_TESTS();
    // CTest runs a suite per process and reads this code as "skipped": every
    // case that ran skipped itself, so nothing was shown to work.
    const auto *unit = ::testing::UnitTest::GetInstance();
    if (status == 0 && unit->test_to_run_count() > 0 && unit->skipped_test_count() == unit->test_to_run_count())
        return 77;
    return status;
}
