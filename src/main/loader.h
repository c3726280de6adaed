#pragma once
// The program's main body: wires the shared state, the zep scheme, setup and the dispatcher into
// the window shell, builds the application context and runs the event loop.
#include "bundle/bundle_verify.h"
#include "main/window_shell.h"

#include <string_view>

namespace tressidor {

// Returns only when the event loop ends; exits with 101 when the application cannot be built.
// bundle_key is the Base64 public key that downloaded bundles must be signed with.
int run_loader(WindowShell& shell, std::string_view bundle_key = bundle::bundle_public_key());

}  // namespace tressidor
