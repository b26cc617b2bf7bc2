// HTTP dates as the service writes them: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
#pragma once

#include <ctime>
#include <string>

std::string formatHttpDate(time_t t);
void appendHttpDate(std::string& out, time_t t);
