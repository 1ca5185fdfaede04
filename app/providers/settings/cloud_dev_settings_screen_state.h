#pragma once

#include "models/cloud_storage_details.h"
#include "providers/settings/settings_text.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class SettingsPageServices;
class SettingsPrompts;

// One recovery action of the cloud development environment's AI runtime.
struct CloudRecoveryAction {
    // The word sent to the cloud.
    QString action;
    // Localization keys.
    QString title;
    QString subtitle;
    QString confirmation;
    // Said on the row once the action went through.
    QString done;
};

// The cloud development page: the environment's status, its recovery
// actions and its storage use.
class CloudDevSettingsScreenState : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kDefaultQuotaBytes = 5368709120;

    CloudDevSettingsScreenState(SettingsPageServices &services, SettingsPrompts &prompts, QObject *parent = nullptr);
    ~CloudDevSettingsScreenState() override;

    static const QList<CloudRecoveryAction> &recoveryActions();

    const std::optional<CloudStorageDetails> &details() const { return m_details; }
    bool isLoading() const { return m_loading; }
    const QString &errorText() const { return m_error; }
    const QString &runningAction() const { return m_runningAction; }
    // The action that went through last; empty once another starts.
    const QString &doneAction() const { return m_doneAction; }

    // The three figures, "--" without details.
    QString usedText() const;
    QString quotaText() const;
    QString recycleText() const;
    // "最近同步 " and the report time, or the key shown before the first
    // report.
    SettingsText storageDescription() const;

    QCoro::Task<void> loadStorage();
    // Asks first; ignored while any action runs.
    QCoro::Task<void> confirmRecoveryAction(QString action, QString confirmation, QString title);

Q_SIGNALS:
    void changed();

private:
    SettingsPageServices &m_services;
    SettingsPrompts &m_prompts;
    std::optional<CloudStorageDetails> m_details;
    bool m_loading = false;
    QString m_error;
    QString m_runningAction;
    QString m_doneAction;
};
