#pragma once
// The program's main body: wires the shared state, the zep scheme, setup and the dispatcher into
// the window shell, builds the application context and runs the event loop.
#include "main/window_shell.h"

namespace tressidor {

// Returns only when the event loop ends; exits with 101 when the application cannot be built.
int run_loader(WindowShell& shell);

}  // namespace tressidor
