#include "http/routing/server_fault_log.h"

#include "base/log.h"
#include "base/log_safe.h"

namespace {
// A client may send a target of up to a mebibyte, and a path that long fails to open with a
// 500: the line keeps enough of each piece to find the request, not all of it.
constexpr size_t kPieceLimit = 1024;

void appendPiece(std::string& line, std::string_view piece) {
  if (piece.size() <= kPieceLimit) {
    appendLogSafe(line, piece);
    return;
  }
  appendLogSafe(line, piece.substr(0, kPieceLimit));
  line.append("... (" + std::to_string(piece.size()) + " bytes)");
}
}  // namespace

std::string serverFaultLine(int status, std::string_view method, std::string_view target,
                            std::string_view reason) {
  std::string line = "http: answered " + std::to_string(status) + " to ";
  appendPiece(line, method);
  line.push_back(' ');
  appendPiece(line, target);
  line.append(": ");
  appendPiece(line, reason);
  return line;
}

void logServerFault(int status, std::string_view method, std::string_view target,
                    std::string_view reason) {
  logLine(serverFaultLine(status, method, target, reason));
}
