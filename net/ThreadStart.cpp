/*
 * Starts a helper's thread step by step (create, run, then check its state) and throws S_Error at
 * the first step that fails.
 */
#include "net/ThreadStart.h"

#include "base/Error.h"

void StartHelperThread(wxThreadHelper& helper, int& threadError, bool mustRun, unsigned stackSize)
{
    if (helper.GetThread())
        throw S_Error(ERR_WARNING, 0, "Cannot create thread; thread already exists!");
    threadError = helper.CreateThread(wxTHREAD_JOINABLE, stackSize);
    if (threadError != wxTHREAD_NO_ERROR)
        throw S_Error(ERR_THREAD, threadError, "");
    if (helper.GetThread()->IsDetached())
        throw S_Error(ERR_THREAD, threadError, "thread is of the 'detached' kind !!!");
    threadError = helper.GetThread()->Run();
    if (threadError != wxTHREAD_NO_ERROR)
        throw S_Error(ERR_THREAD, threadError, "");
    // A paused thread counts as alive but not as running, so mustRun is the stricter test.
    if (mustRun ? !helper.GetThread()->IsRunning() : !helper.GetThread()->IsAlive())
        throw S_Error(ERR_THREAD, 0, "thread could not be started");
}
