/*
 * Checks that the desktop permission request completes with an empty result.
 */
#include "services/desktop/permission_service.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>

TEST(PermissionServiceTest, DesktopAsksForNothing)
{
    EXPECT_TRUE(waitForTask(PermissionService::requestAll()).isEmpty());
}
