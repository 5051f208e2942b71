// Creating and running the thread of a server.
#pragma once

#include <wx/thread.h>

// The calling object's thread: creates helper's joinable thread and runs it;
// threadError gets the outcome of each step. Throws S_Error when a thread
// exists already (warning), when creating or running fails, or when the
// thread is not alive (or, with mustRun, not running) afterwards.
// stackSize 0: the system's default stack.
void StartHelperThread(wxThreadHelper& helper, int& threadError, bool mustRun, unsigned stackSize = 0);
