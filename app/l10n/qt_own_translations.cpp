/*
 * Keeps two process-wide settings, the application's translator and the default QLocale, in step
 * with the interface language: once at construction, then on each localeChanged.
 */
#include "l10n/qt_own_translations.h"

#include "l10n/tovira_localizations_context.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLibraryInfo>
#include <QtCore/QLocale>
#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcQtOwnTranslations, "tovira.l10n.qt")

QtOwnTranslations::QtOwnTranslations(ToviraLocalizationsContext &l10n, QObject *parent)
    : QObject(parent)
    , m_l10n(l10n)
{
    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, &QtOwnTranslations::follow);
    follow();
}

QtOwnTranslations::~QtOwnTranslations()
{
    // Both settings outlive this object, so they are put back here.
    if (m_installed)
        QCoreApplication::removeTranslator(m_installed.get());
    QLocale::setDefault(QLocale::system());
}

void QtOwnTranslations::follow()
{
    // The old table goes first whatever the new language is, so repeated runs never leave two
    // installed.
    if (m_installed) {
        QCoreApplication::removeTranslator(m_installed.get());
        m_installed.reset();
    }
    // Dates and numbers the toolkit writes (the file dialog's columns)
    // follow the language too.
    QLocale::setDefault(m_l10n.isEnglish() ? QLocale::system() : QLocale(QLocale::Chinese, QLocale::China));
    if (m_l10n.isEnglish())
        return;
    auto translator = std::make_unique<QTranslator>();
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), folder)) {
        qCWarning(lcQtOwnTranslations).noquote() << "Qt's Chinese texts are missing from" << folder;
        return;
    }
    // The application does not take ownership, so m_installed keeps the translator alive while it
    // is installed; after a failed load it stays null.
    QCoreApplication::installTranslator(translator.get());
    m_installed = std::move(translator);
}
