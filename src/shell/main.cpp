// Tressidor Diagnostics: the loader's window on GTK 3 and WebKitGTK.
#include "main/loader.h"
#include "shell/gtk_shell.h"

int main(int argc, char** argv) {
  tressidor::shell::GtkShell shell(argc, argv);
  return tressidor::run_loader(shell);
}
