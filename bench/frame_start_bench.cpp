// Start of the program's window to its first painted frame, and the resident
// memory once idle, for the sign-in gate (the themed main window with the
// gate and its form) next to a bare QMainWindow with one label. Each sample
// is a fresh child process of this program, the two kinds taking turns.
//
//   frame_start_bench [samples]
//
// Run it on a display, or with QT_QPA_PLATFORM=offscreen.

#include "l10n/tovira_localizations_context.h"
#include "providers/app/account_sign_in_form_state.h"
#include "screens/frame/tovira_main_window.h"
#include "screens/sign_in/required_login_screen.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMainWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// A window that reports its first paint.
template<typename Base>
class FirstPaintProbe : public Base {
public:
    using Base::Base;
    std::function<void()> painted;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        Base::paintEvent(event);
        if (painted) {
            auto once = std::move(painted);
            painted = nullptr;
            QTimer::singleShot(0, once);
        }
    }
};

// The gate never signs anybody in here.
class IdleSignIn final : public AccountSignInActions {
public:
    bool isLoaded() const override { return true; }
    QCoro::Task<std::optional<QString>> login(QString, QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> registerAccount(QString, QString, QString) override { co_return std::nullopt; }
};

long residentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// One sample: prints "<milliseconds to first paint> <idle RSS in KiB>".
int runChild(int argc, char **argv, bool gate, QElapsedTimer sinceStart)
{
    QApplication application(argc, argv);
    std::unique_ptr<QWidget> window;
    IdleSignIn actions;
    std::unique_ptr<ToviraLocalizationsContext> l10n;
    double firstPaintMs = 0;
    auto report = [&] {
        firstPaintMs = sinceStart.nsecsElapsed() / 1e6;
        // Idle: the loop has settled for a while after the first frame.
        QTimer::singleShot(1000, [&] {
            std::printf("%.2f %ld\n", firstPaintMs, residentKilobytes());
            QCoreApplication::exit(0);
        });
    };
    if (gate) {
        ToviraDesktopTheme::light().apply(application);
        l10n = std::make_unique<ToviraLocalizationsContext>();
        // The window tells its own first frame (its content covers it).
        auto main = std::make_unique<ToviraMainWindow>(MainWindowProfile::desktop, false);
        main->setContent(new RequiredLoginScreen(actions, *l10n));
        QObject::connect(main.get(), &ToviraMainWindow::firstFramePainted, report);
        main->show();
        window = std::move(main);
    } else {
        auto probe = std::make_unique<FirstPaintProbe<QMainWindow>>();
        probe->setCentralWidget(new QLabel(QStringLiteral("Tovira")));
        probe->resize(1000, 700);
        probe->painted = report;
        probe->show();
        window = std::move(probe);
    }
    return application.exec();
}

struct Figures {
    std::vector<double> firstPaintMs;
    std::vector<double> residentKiB;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool sample(const QString &kind, Figures &figures)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), kind});
    if (!child.waitForFinished(60000) || child.exitCode() != 0) {
        std::fprintf(stderr, "the %s sample failed: %s\n", qPrintable(kind), child.readAllStandardError().constData());
        return false;
    }
    const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split(' ');
    figures.firstPaintMs.push_back(words.value(0).toDouble());
    figures.residentKiB.push_back(words.value(1).toDouble());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QElapsedTimer sinceStart;
    sinceStart.start();
    if (argc == 3 && QByteArray(argv[1]) == "--child")
        return runChild(argc, argv, QByteArray(argv[2]) == "gate", sinceStart);

    QCoreApplication application(argc, argv);
    const int samples = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 7;
    Figures gate;
    Figures bare;
    for (int index = 0; index < samples; ++index) {
        if (!sample(QStringLiteral("bare"), bare) || !sample(QStringLiteral("gate"), gate))
            return 1;
    }
    std::printf("%d samples each, medians\n", samples);
    std::printf("%-28s %14s %14s %8s\n", "", "sign-in gate", "bare window", "ratio");
    std::printf("%-28s %14.1f %14.1f %8.2f\n", "start to first paint (ms)", median(gate.firstPaintMs),
                median(bare.firstPaintMs), median(gate.firstPaintMs) / median(bare.firstPaintMs));
    std::printf("%-28s %14.0f %14.0f %8.2f\n", "idle resident memory (KiB)", median(gate.residentKiB),
                median(bare.residentKiB), median(gate.residentKiB) / median(bare.residentKiB));
    return 0;
}
