#pragma once

#include "providers/settings/settings_text.h"
#include "services/workspace/safe_delete_records.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

class SettingsPageServices;
class SettingsPrompts;

// The undo records: the recycle area's delete operations, newest first,
// each of which can be moved back to where it was.
class SafeDeleteRecordsScreenState : public QObject {
    Q_OBJECT

public:
    SafeDeleteRecordsScreenState(SettingsPageServices &services, SettingsPrompts &prompts, QObject *parent = nullptr);
    ~SafeDeleteRecordsScreenState() override;

    const QList<SafeDeleteOperationRecord> &records() const { return m_records; }
    const QString &errorText() const { return m_error; }
    const QString &restoringId() const { return m_restoringId; }

    // The reason, else "{count} 个文件操作".
    static SettingsText recordTitle(const SafeDeleteOperationRecord &record);
    // The local time and the total size.
    static QString recordSubtitle(const SafeDeleteOperationRecord &record);

    QCoro::Task<void> load();
    // Asks first, listing the original paths; one restore at a time.
    QCoro::Task<void> restore(SafeDeleteOperationRecord record);

Q_SIGNALS:
    void changed();

private:
    SettingsPageServices &m_services;
    SettingsPrompts &m_prompts;
    QList<SafeDeleteOperationRecord> m_records;
    QString m_error;
    QString m_restoringId;
};
