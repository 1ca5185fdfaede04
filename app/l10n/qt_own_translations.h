#pragma once

#include <QtCore/QObject>
#include <QtCore/QTranslator>

#include <memory>

class ToviraLocalizationsContext;

// The toolkit's own texts (the system's file dialogs, its standard buttons,
// its network errors) and its dates in the interface's language: Qt's Chinese table is
// installed while the interface speaks Chinese and taken away when it
// speaks English. Without the table on the machine they stay English.
class QtOwnTranslations : public QObject {
public:
    // The localization must outlive this object.
    explicit QtOwnTranslations(ToviraLocalizationsContext &l10n, QObject *parent = nullptr);
    ~QtOwnTranslations() override;

    // Whether Qt's Chinese table is installed now.
    bool isChineseInstalled() const { return m_installed != nullptr; }

private:
    void follow();

    ToviraLocalizationsContext &m_l10n;
    std::unique_ptr<QTranslator> m_installed;
};
