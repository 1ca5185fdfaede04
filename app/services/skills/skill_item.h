#pragma once

#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>

// A skill as the marketplace shows it. Money is in micro-credits.
struct SkillItem {
    QString id;
    QString ownerEmail;
    QString name;
    QString summary;
    QString category;
    QString sourceUrl;
    QString licenseSpdx;
    QString attribution;
    QString status;
    qint64 currentVersion = 0;
    qint64 priceMicro = 0;
    bool installed = false;
    bool enabled = false;
    qint64 successfulInvocations = 0;
    qint64 uniqueUsers = 0;
    qint64 rank = 0;
    QStringList permissions;

    // Texts untrimmed; integers from a number (fraction dropped) or a text
    // holding a decimal integer, else 0; booleans only for JSON true.
    // FormatError when "permissions" is present and neither a list nor null.
    static SkillItem fromJson(const Json &json);

    // The labels of the permission codes, joined with "、".
    QString permissionLabel() const;
    QString priceLabel() const;

    friend bool operator==(const SkillItem &, const SkillItem &) = default;
};

// An integer member read as SkillItem reads its integers.
qint64 skillJsonInteger(const Json &json, std::string_view key);

// The skills of an answer's list value: objects only, those without an id or
// a name dropped, in order. FormatError as SkillItem::fromJson raises it.
QList<SkillItem> parseSkillItems(const Json &value);

// An amount of micro-credits as credits: no decimals for a whole number,
// else exactly two.
QString creditsLabel(qint64 amountMicro);

// The text a skill screen shows for a failure: its text form without one
// leading "Exception:" and the blanks after it.
QString cleanError(const std::exception &failure);
QString cleanError(std::exception_ptr failure);
