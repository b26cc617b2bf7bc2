// The service takes no arguments, environment or configuration file: its settings are
// compiled in.
#include <signal.h>
#include <unistd.h>

#include "cmd/startup.h"

int main() {
  // First of all: a log whose reader has gone (as in `pixiecore-api 2>&1 | head -n 2`) or a
  // client that has gone must never end the process; failed writes are errors, not signals.
  signal(SIGPIPE, SIG_IGN);
  int status = runService(compiledSettings());
  _exit(status);  // no clean-up: connection threads may still be running
}
