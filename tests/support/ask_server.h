// One request to a test server, as the file-tree tests send it.
#pragma once

#include <string>
#include <string_view>

// One request on a fresh connection with "Host" added after the request line; the answer with
// its "Date" masked.
std::string askServer(int port, std::string_view method, std::string_view target,
                      std::string_view extraFields = "");
