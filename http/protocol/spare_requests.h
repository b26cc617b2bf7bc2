// Requests a thread keeps for its next heads: a request handed back once answered keeps the
// memory of its strings and its field list, and the next head read on that thread fills it in,
// so a steady stream of requests takes no memory from the heap once warm, and a connection
// holds a request only while it reads a head or answers one. As with spare buffers,
// each thread keeps its own and a request may be handed back on another thread than its reader's.
#pragma once

#include <memory>

#include "http/protocol/request.h"

// A request as new: a spare one when the thread has one.
std::unique_ptr<Request> takeSpareRequest();
// Keeps `req` for the thread's next take, unless the thread holds enough already or the request
// holds more than a usual head needs (then it is freed).
void giveSpareRequest(std::unique_ptr<Request> req);
