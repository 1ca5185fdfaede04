/*
 * Passes the thumbprint compiled in through a macro to the shared normalizer.
 */
#include "services/desktop_update/desktop_update_handoff_builder.h"

#ifndef TOVIRA_PUBLISHER_THUMBPRINT
#define TOVIRA_PUBLISHER_THUMBPRINT ""
#endif

QString desktopUpdatePublisherThumbprint()
{
    return normalizedPublisherThumbprint(QStringLiteral(TOVIRA_PUBLISHER_THUMBPRINT));
}
