#include "platform/window_move_resize.h"

// The system's own move and resize loop ends with the button's release.
void cancelSystemMoveResize(QWindow *)
{
}
