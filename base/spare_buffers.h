// Byte buffers a thread keeps for its next answers: a buffer handed back keeps its memory, and
// the next one taken on that thread reuses it, so a steady stream of answers takes no memory
// from the heap once warm. A buffer may be handed back on another thread than the one that took
// it (a loop taken over by a spare thread): each thread keeps its own spares and touches no one
// else's.
#pragma once

#include <string>

// An empty buffer, with the capacity of a spare when the thread has one.
std::string takeSpareBuffer();
// Keeps `buffer`'s memory for the thread's next take, unless the thread holds enough spares
// already or the buffer has grown past what is worth keeping (then it is freed).
void giveSpareBuffer(std::string&& buffer);

// The same for connections' input, kept apart and smaller: an unfinished head that takes one
// holds at most a usual head's memory, never an answer's.
std::string takeSpareInput();
void giveSpareInput(std::string&& buffer);
