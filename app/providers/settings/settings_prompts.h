#pragma once

#include "l10n/tovira_localizations.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

struct AppUpdateInfo;
class DesktopUpdateChecker;
enum class ToviraLocaleMode;

// The dialogs and pickers that the settings pages' actions wait on. The
// screens answer with real dialogs; the state tests answer in code. All
// texts are localization keys, except the listed details, which are shown
// as they are.
class SettingsPrompts {
public:
    virtual ~SettingsPrompts() = default;

    // True only for the confirm button.
    virtual QCoro::Task<bool> confirm(QString title, QString text, ToviraTextArgs textArgs, QStringList details,
                                      QString cancelLabel, QString confirmLabel, bool destructive) = 0;
    // The account-deletion dialog; none when cancelled or dismissed.
    virtual QCoro::Task<std::optional<QString>> askAccountDeletionPassword() = 0;
    virtual QCoro::Task<void> showMessage(QString title, QString text) = 0;
    virtual QCoro::Task<std::optional<QString>> pickFolder() = 0;
    // None when dismissed.
    virtual QCoro::Task<std::optional<ToviraLocaleMode>> chooseLanguage(ToviraLocaleMode current) = 0;
    virtual QCoro::Task<void> showUpdateDialog(DesktopUpdateChecker *checker, AppUpdateInfo update) = 0;
};
