// The process's stop and reload requests as a thread that waits for them
// sees them: whether their handles turn readable, through the library's
// multi-socket wait, as a program waits on them.
#pragma once

namespace testsupport {

// Whether the handle is readable within the wait (0: only looks); false
// while the requests are not watched.
bool stopRequestReadable(long seconds);
bool reloadRequestReadable(long seconds);

}  // namespace testsupport
