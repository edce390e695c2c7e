/* ThreadRunner - start routine shared by every framework thread. */
#include "ThreadRunner.h"

#include "MTSafe.h"

namespace zod {

ThreadRunner::~ThreadRunner() = default;

/* ThreadRunner::StartThread - start ThreadEntry with this object. */
void ThreadRunner::StartThread()
{
    myThread.StartThread(&ThreadRunner::ThreadEntry, this);
}

/* ThreadRunner::ThreadEntry - enter the thread, then run its main. */
void *ThreadRunner::ThreadEntry(void *self)
{
    auto *runner = static_cast<ThreadRunner *>(self);
    runner->EnterThread();
    runner->ThreadMain();
    return nullptr;
}

/* ThreadRunner::EnterThread - Thread::Enter on the calling thread. */
void ThreadRunner::EnterThread()
{
    myThread.Enter();
}

/* ThreadRunner::Join - wait for the thread. */
int ThreadRunner::Join(void **result)
{
    return myThread.Join(result);
}

/* ThreadRunner::GetActiveLogContext - from the calling thread's holder. */
Connection *ThreadRunner::GetActiveLogContext()
{
    MTSafe *safe = MTSafe::Bound();
    return safe ? safe->SAFE_getactivelogcontext() : nullptr;
}

/* ThreadRunner::SetActiveLogContext - into the calling thread's holder. */
void ThreadRunner::SetActiveLogContext(Connection *conn)
{
    if (MTSafe *safe = MTSafe::Bound())
        safe->SAFE_setactivelogcontext(conn);
}

}  // namespace zod
