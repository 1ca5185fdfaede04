#include "platform/parent_console.h"

void attachParentConsole()
{
    // The standard streams already lead wherever the program was started.
}
