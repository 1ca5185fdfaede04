#pragma once

#include "providers/composer/composer_attachments.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

// The system's multi-file open dialog; images through an image filter. The
// files are not read: the attachments upload from their paths.
class QtComposerFilePicker final : public ComposerFilePicker {
public:
    explicit QtComposerFilePicker(QWidget *parent)
        : m_parent(parent)
    {
    }
    QCoro::Task<QList<ComposerPickedFile>> pickFiles(bool images) override;

private:
    QPointer<QWidget> m_parent;
};
