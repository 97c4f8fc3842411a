// A picture service that answers at once: blocks in the receive and sends
// the 288-byte answer (type 46) as soon as a reload request (type 16) is on
// the queue. The stand-in in tools/ polls its queue, which would put its
// polling period into every figure that waits for an answer.
#include <qorn/Qlib_mq.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>

int main() {
  const int queue = ::msgget(QORN_MQ_KEY_PICTURE_SERVICE, 0);
  if (queue < 0) {
    std::fprintf(stderr, "reload_peer: queue 55022001 not available (is the store set up?)\n");
    return 1;
  }
  struct {
    long type;
    char text[MQ_MSG_MAX];
  } m{};
  std::fprintf(stderr, "reload_peer: answering\n");
  for (;;) {
    if (::msgrcv(queue, &m, MQ_MSG_MAX, 16, 0) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    m.type = 46;
    while (::msgsnd(queue, &m, MQ_MSG_MAX, 0) != 0 && errno == EINTR) {
    }
  }
}
