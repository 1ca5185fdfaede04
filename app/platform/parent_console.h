#pragma once

// A windowed program on Windows starts without a console: this attaches it
// to its parent's console when there is one, so that its console lines are
// seen where it was started from, and makes a console of its own only under
// a debugger. Elsewhere the standard streams are already the terminal's and
// nothing happens.
void attachParentConsole();
