/*
 * Shows the newest page on top and never pops the first one.
 */
#include "screens/settings/settings_page_stack.h"

void SettingsPageStack::push(QWidget *page)
{
    addWidget(page);
    setCurrentWidget(page);
}

void SettingsPageStack::pop()
{
    if (count() <= 1)
        return;
    QWidget *page = widget(count() - 1);
    removeWidget(page);
    // Deferred, because a page's own back signal may be what called pop.
    page->deleteLater();
    setCurrentIndex(count() - 1);
}

void SettingsPageStack::popToFirst()
{
    while (count() > 1)
        pop();
}
