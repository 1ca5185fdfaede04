#pragma once

#include "core/json.h"

#include <QtCore/QString>

// A proposal to bind a session to a project folder.
struct ProjectBindingProposalItem {
    QString id;
    QString sessionId;
    // Trimmed and lower-cased.
    QString status;
    // The folder the agent proposes, as it named it; both trimmed.
    QString projectName;
    QString projectPath;

    // Lenient: never throws.
    static ProjectBindingProposalItem fromJson(const Json &json);

    bool isPending() const { return status == QLatin1String("pending"); }

    friend bool operator==(const ProjectBindingProposalItem &, const ProjectBindingProposalItem &) = default;
};
