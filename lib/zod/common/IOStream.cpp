/* IOStream - the common stream parts (see IOStream.h). */
#include "IOStream.h"

#include "AsyncIO.h"
#include "Connection.h"
#include "Reporter.h"

namespace zod {

IOStreamCommon::IOStreamCommon()
    : Id(0), REventId(0), WEventId(0), MyConn(nullptr), MyIoThread(nullptr), AsyncCnt(0)
{}

IOStreamCommon::~IOStreamCommon() = default;

int IOStreamCommon::GetSType()
{
    return ST_UNDEF;
}

int IOStreamCommon::IOControl(int, unsigned long *)
{
    return 0;
}

void IOStreamCommon::IOComplete(int, int, unsigned long, void *) {}

Connection *IOStreamCommon::GetLogContext() const
{
    return MyConn ? MyConn->GetLogContext() : nullptr;
}

/* IOStreamCommon::AdjustAsyncCnt - a count below zero means completions and
 * registrations got out of step; keep the count and say so. */
int IOStreamCommon::AdjustAsyncCnt(int delta)
{
    if (AsyncCnt + delta < 0) {
        ReportNegativeAsyncCnt("IOStreamCommon::AdjustAsyncCnt", true, AsyncCnt, delta);
        return 0;
    }
    AsyncCnt += delta;
    return AsyncCnt;
}

IOStream::IOStream() : RRec(nullptr), WRec(nullptr), ARec(nullptr), fd(-1) {}

IOStream::~IOStream()
{
    if (MyIoThread)
        MyIoThread->AsyncEnd(this);
    else
        AsyncIO::ReleaseRecords(this);  // records made without an I/O thread
}

}  // namespace zod
