// The service takes no arguments, environment or configuration file: its settings are
// compiled in.
#include <unistd.h>

#include "cmd/startup.h"

int main() {
  int status = runService(compiledSettings());
  _exit(status);  // no clean-up: connection threads may still be running
}
