// Two connected stream sockets for tests of code that speaks over one (a Unix socket pair on
// Linux; a TCP connection over loopback on Windows, which has no socketpair).
#pragma once

#include <utility>

namespace pelmor::testing {

// The two ends as descriptors (on Windows, sockets in descriptor slots), close-on-exec; the test
// owns them. A failure is a test failure and gives {-1, -1}.
std::pair<int, int> StreamSocketPair();

// How many bytes wait unread at `fd`.
int QueuedBytes(int fd);

// Ends what `fd` writes: the peer reads the end of the stream.
void ShutdownWrite(int fd);

}  // namespace pelmor::testing
