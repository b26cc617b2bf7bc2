/*
 * Composes a single HTTP/1.1 request, passes it to exchange and masks the date in what returns.
 */
#include "support/ask_server.h"

#include "support/test_server.h"

std::string askServer(int port, std::string_view method, std::string_view target,
                      std::string_view extraFields) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: x\r\n");
  // Each extra field brings its own CRLF; this one ends the head.
  req.append(extraFields).append("\r\n");
  return maskDate(::exchange(port, req));
}
