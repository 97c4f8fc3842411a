// Message-queue registry and transport.
#include <qorn/Qlib_mq.h>
#include <qorn/shm_store.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "mq_table.h"

namespace {

using qorn::mq::kTableRows;

// The kernel's message layout: a long type word, then the text. The device
// is LP64, where that word is the 64-bit message type peers expect.
struct MsgBuffer {
  long type;
  char text[MQ_MSG_MAX];
};
static_assert(sizeof(long) == 8);

// Process-local: the current table (in the shared segment once started) and
// its row count. Set once at start-up, before the queues are used.
unsigned char* g_table = nullptr;
std::uint32_t g_count = 0;

bool row_matches(std::uint32_t row, int key) {
  return qorn::mq::row_key(g_table, row) == static_cast<std::uint32_t>(key);
}

int receive(int key, int type, void* text, unsigned length, int flags) {
  if (g_table == nullptr || g_count == 0) return 0;
  // The local buffer holds MQ_MSG_MAX bytes of text; a larger request could
  // only be served by writing past it.
  if (length > MQ_MSG_MAX) return 0;
  MsgBuffer msg;
  for (std::uint32_t row = 0; row < g_count; ++row) {
    if (!row_matches(row, key)) continue;
    ssize_t got = ::msgrcv(qorn::mq::row_id(g_table, row), &msg, length, static_cast<long>(type), flags);
    // Only an exact-length message is handed over: a shorter one has been
    // taken and is dropped, a longer one stayed in the queue (E2BIG).
    if (got >= 0 && static_cast<std::size_t>(got) == length) {
      if (length != 0) std::memcpy(text, msg.text, length);
      return 1;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int qorn_mq_init(int flag) {
  void* address = nullptr;
  if (qorn_shm_create(qorn::mq::kTableShmKey, qorn::mq::kTableSize, &address) != 1) {
    // Text, path and number 13 fixed by the device's peers.
    std::fprintf(stderr, "[%s:%d] Create share memory fail\n", "src/Qlib_mq", 13);
    return 0;
  }
  if (flag != 0) {
    // Text and number 17 fixed by the device's peers.
    std::fprintf(stderr, "[%s:%d]\n", "qorn_mq_init", 17);
    if (address != nullptr) {
      for (std::uint32_t row = 0; row < kTableRows; ++row) {
        qorn::mq::set_row_key(address, row, qorn::mq::kFirstQueueKey + row);
        qorn::mq::set_row_id(address, row, -1);
      }
    }
  }
  qorn_mq_set_table(static_cast<MqTableEntry*>(address), kTableRows);
  int result = 0;
  for (std::uint32_t row = 0; row < kTableRows; ++row) {
    result = qorn_mq_create(static_cast<int>(qorn::mq::kFirstQueueKey + row), __FILE__, __LINE__);
  }
  return result;
}

void qorn_mq_set_table(MqTableEntry* table, unsigned count) {
  if (table == nullptr) return;
  g_table = reinterpret_cast<unsigned char*>(table);
  g_count = count;
}

int qorn_mq_send(int key, int type, const void* text, unsigned length, const char* /*file*/, int /*line*/) {
  if (g_table == nullptr || type <= 0 || g_count == 0) return 0;
  MsgBuffer msg;
  for (std::uint32_t row = 0; row < g_count; ++row) {
    if (!row_matches(row, key)) continue;
    if (length > MQ_MSG_MAX) {
      // Text fixed by the device's peers, as spelt.
      std::printf("Error:Msg Debug input Msssage size if grater than define(%d>%d)\n",
                  static_cast<int>(length), MQ_MSG_MAX);
      std::fflush(stdout);
      continue;
    }
    msg.type = type;
    if (length != 0) std::memcpy(msg.text, text, length);
    if (::msgsnd(qorn::mq::row_id(g_table, row), &msg, length, 0) == 0) return 1;
  }
  return 0;
}

int qorn_mq_recv(int key, int type, void* text, unsigned length, const char* /*file*/, int /*line*/) {
  return receive(key, type, text, length, 0);
}

int qorn_mq_recv_nowait(int key, int type, void* text, unsigned length) {
  return receive(key, type, text, length, IPC_NOWAIT);
}

int qorn_mq_discard(int key, int type) {
  if (g_table == nullptr || g_count == 0 || type <= 0) return 0;
  MsgBuffer msg;
  int taken = 0;
  for (std::uint32_t row = 0; row < g_count; ++row) {
    if (!row_matches(row, key)) continue;
    const int id = qorn::mq::row_id(g_table, row);
    // What waits now, counted once: a sender that keeps the queue full
    // cannot keep the drain going, whoever owns the queue the row names.
    struct msqid_ds ds {};
    if (::msgctl(id, IPC_STAT, &ds) != 0) continue;
    // MSG_NOERROR: a longer message is cut and taken too, not left behind.
    for (msgqnum_t left = ds.msg_qnum; left > 0;) {
      if (::msgrcv(id, &msg, MQ_MSG_MAX, type, IPC_NOWAIT | MSG_NOERROR) >= 0) {
        ++taken;
        --left;
      } else if (errno != EINTR) {
        break;
      }
    }
  }
  return taken;
}

int qorn_mq_open(int key) {
  if (g_table == nullptr || g_count == 0) return 0;
  for (std::uint32_t row = 0; row < g_count; ++row) {
    if (!row_matches(row, key)) continue;
    int id = ::msgget(static_cast<key_t>(key), 0);
    qorn::mq::set_row_id(g_table, row, id);
    return id == -1 ? 0 : 1;
  }
  return 0;
}

int qorn_mq_create(int key, const char* /*file*/, int /*line*/) {
  if (g_table == nullptr) return 0;
  for (std::uint32_t row = 0; row < g_count; ++row) {
    if (!row_matches(row, key)) continue;
    int id = ::msgget(static_cast<key_t>(key), IPC_CREAT | 0644);
    qorn::mq::set_row_id(g_table, row, id);
    if (id == -1) break;
    return 1;
  }
  // Text fixed by the device's peers, as spelt.
  std::printf("Quoron Msg creae fail:%x\n", static_cast<unsigned>(key));
  std::fflush(stdout);
  return 0;
}

}  // extern "C"
