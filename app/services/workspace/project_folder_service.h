#pragma once

#include "core/errors.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

// A project folder that could not be made, with the message the dialog
// shows.
class ProjectFolderException : public AppError {
public:
    using AppError::AppError;
};

// Makes a new project folder under Windows' name rules on every system, so
// that a project made here can move to any device. Holds no state.
class ProjectFolderService {
public:
    static constexpr qsizetype kMaxNameLength = 255;

    // None when the trimmed name is acceptable, else the message.
    static std::optional<QString> validateFolderName(const QString &name);
    // The new folder's absolute path; ProjectFolderException otherwise. The
    // parent must exist; nothing at the path may exist, a link included.
    QCoro::Task<QString> create(QString name, QString parent) const;
};
