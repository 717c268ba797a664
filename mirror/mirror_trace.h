// Path trace of the bench's build of the mirror (mirror_traced.exe): when a change of the values
// passes each stage on its way to the gauge, so the bench can tell where the mirrored reaction's
// time goes. Lines "NAME MICROSECONDS" (common/clock.h, the same clock in every process of the
// machine) into the file named by VEK_MIRROR_TRACE:
//   change BEGIN END   source: the poll exchange that found new values (its start and end)
//   sent               source: an update carrying changes went into the socket
//   stored             mirror: an update carrying values was stored
//   served             mirror: the first exchange served after that
// mirror.exe itself has no trace and reads no environment: the calls below compile to nothing.
#pragma once

#ifdef VEK_MIRROR_TRACE

namespace MirrorTrace {

void start();
// Microseconds of the trace's clock.
long long now();
void event(const char* name);
void change(long long begin, long long end);

}  // namespace MirrorTrace

#define MIRROR_TRACE_START() MirrorTrace::start()
#define MIRROR_TRACE_NOW() MirrorTrace::now()
#define MIRROR_TRACE(name) MirrorTrace::event(name)
#define MIRROR_TRACE_CHANGE(begin, end) MirrorTrace::change(begin, end)

#else

#define MIRROR_TRACE_START() ((void)0)
#define MIRROR_TRACE_NOW() 0LL
#define MIRROR_TRACE(name) ((void)0)
#define MIRROR_TRACE_CHANGE(begin, end) ((void)(begin), (void)(end))

#endif
