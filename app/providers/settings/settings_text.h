#pragma once

#include "l10n/tovira_localizations.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <utility>

// A text a settings state hands to its view: the Chinese key to look up and
// the values of its placeholders, so that a value joins the text in the
// user's language ("保存失败：{error}") rather than after a fixed prefix.
struct SettingsText {
    SettingsText() = default;
    // A text without placeholders, or a value shown as it came.
    SettingsText(QString key, ToviraTextArgs args = {})
        : key(std::move(key))
        , args(std::move(args))
    {
    }

    bool isEmpty() const { return key.isEmpty(); }
    // The text in that language. A value that is a text is looked up too,
    // so that a failure the program raised itself ("Tovira 暂无可用模型")
    // reads in the same language as the text around it; any other value
    // shows as it came.
    QString in(const ToviraLocalizations &localizations) const
    {
        ToviraTextArgs shown = args;
        for (auto &[name, value] : shown) {
            if (value.typeId() == QMetaType::QString)
                value = localizations.text(value.toString());
        }
        return localizations.text(key, shown);
    }

    QString key;
    ToviraTextArgs args;
};
