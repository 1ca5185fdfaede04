#pragma once

#include "l10n/tovira_localizations_context.h"
#include "providers/composer/composer_attachments.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

// The system's multi-file open dialog; images through an image filter. The
// files are not read: the attachments upload from their paths.
class QtComposerFilePicker final : public ComposerFilePicker {
public:
    QtComposerFilePicker(QWidget *parent, const ToviraLocalizationsContext &l10n)
        : m_parent(parent)
        , m_l10n(l10n)
    {
    }
    QCoro::Task<QList<ComposerPickedFile>> pickFiles(bool images) override;

private:
    QPointer<QWidget> m_parent;
    const ToviraLocalizationsContext &m_l10n;
};
