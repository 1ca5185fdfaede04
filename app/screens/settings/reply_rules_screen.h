#pragma once

#include "screens/settings/settings_page_view.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QStackedWidget;
class QTabBar;
class ReplyRulesEditorState;
class ReplyRulesScopeEditorState;
class SettingsPageStack;
class ToviraLocalizationsContext;
struct SkillPagesServices;
struct ReplyRuleDialogRequest;
struct ReplyRuleDialogResult;
struct PushSession;

// One group of one scope's reply rules: header, hint with the add button,
// and a row per rule with its switch.
class ReplyRulesScopeEditor : public SettingsPageView {
    Q_OBJECT
public:
    // The state is the editor's; it loads as the editor is built.
    ReplyRulesScopeEditor(ReplyRulesScopeEditorState *state, ToviraLocalizationsContext &l10n,
                          QWidget *parent = nullptr);
    ~ReplyRulesScopeEditor() override;
    ReplyRulesScopeEditorState &state() const { return *m_state; }

Q_SIGNALS:
    void closeRequested();

protected:
    void build(QVBoxLayout *list) override;

private:
    ReplyRulesScopeEditorState *m_state;
};

// The rules destination: the global rules, a project's rules and the "@"
// rules, one tab each.
class ReplyRulesScreen : public QWidget {
    Q_OBJECT
public:
    ReplyRulesScreen(SkillPagesServices &services, ToviraLocalizationsContext &l10n, SettingsPageStack &navigator,
                     QWidget *parent = nullptr);
    ~ReplyRulesScreen() override;

    QTabBar *tabs() const { return m_tabs; }
    ReplyRulesEditorState *editorState() const { return m_editor; }
    ReplyRulesScopeEditor *projectEditor() const { return m_projectEditor; }

Q_SIGNALS:
    void closeRequested();

private:
    ReplyRulesScopeEditor *makeEditor(const QString &key, const QString &sessionId, const QString &scopeType,
                                      const QString &scopeId, const QString &projectName, const QString &projectPath,
                                      const QString &title, bool optional);
    void rebuildProjectTab();
    void openProjectPicker();
    void retranslate();

    SkillPagesServices &m_services;
    ToviraLocalizationsContext &m_l10n;
    SettingsPageStack &m_navigator;
    QTabBar *m_tabs;
    QStackedWidget *m_pages;
    QWidget *m_projectTab;
    ReplyRulesEditorState *m_editor = nullptr;
    QPointer<ReplyRulesScopeEditor> m_projectEditor;
    QString m_projectEditorKey;
};
