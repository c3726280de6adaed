// The loader as the window tests run it when they publish bundles of their own: the same program,
// but downloaded bundles must be signed with the test's key, given in ZEP_TEST_BUNDLE_KEY.
// Never shipped: the real program carries only the publisher's key.
#include "main/loader.h"
#include "shell/gtk_shell.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* key = std::getenv("ZEP_TEST_BUNDLE_KEY");
  if (!key || !*key) {
    std::fputs("ZEP_TEST_BUNDLE_KEY must hold the test's public key in Base64\n", stderr);
    return 2;
  }
  tressidor::shell::GtkShell shell(argc, argv);
  return tressidor::run_loader(shell, key);
}
