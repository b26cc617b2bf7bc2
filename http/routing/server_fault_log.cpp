#include "http/routing/server_fault_log.h"

#include "base/log.h"
#include "base/log_safe.h"

std::string serverFaultLine(int status, std::string_view method, std::string_view target,
                            std::string_view reason) {
  std::string line = "http: answered " + std::to_string(status) + " to ";
  appendLogSafe(line, method);
  line.push_back(' ');
  appendLogSafe(line, target);
  line.append(": ");
  appendLogSafe(line, reason);
  return line;
}

void logServerFault(int status, std::string_view method, std::string_view target,
                    std::string_view reason) {
  logLine(serverFaultLine(status, method, target, reason));
}
