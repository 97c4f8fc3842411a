// The exploration's view of the kernel's IPC objects and of the store's
// records, from outside the programs it traces: objects found by their
// keys, locks held and tried as another process of the device would, and
// the records read whole.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorn::ipcfault {

// The id of the set, segment or queue of a key; -1 when there is none.
int sem_id_of(int key);
int shm_id_of(std::uint32_t key);
int msg_id_of(int key);

// A lock set's value, -1 when the set is gone; whether anybody has ever
// operated on it.
int sem_value(int key);
bool sem_operated(int key);

// Takes and gives back a lock set's lock within ms milliseconds, as
// another process of the device would. False when it could not be taken.
bool take_sem_within(int key, int ms);

// A lock set's lock held by this process until release().
class SemHold {
 public:
  explicit SemHold(int key);
  ~SemHold() { release(); }
  SemHold(const SemHold&) = delete;
  SemHold& operator=(const SemHold&) = delete;
  bool held() const { return held_; }
  int id() const { return id_; }
  int key() const { return key_; }
  void release();

 private:
  int key_;
  int id_;
  bool held_ = false;
};

// The bytes of the segment of a key, empty when there is none.
std::string segment_bytes(std::uint32_t key);

// The store's records read whole, the lock slots of SystemStatus blanked
// (their bytes are the mutexes' own business).
struct Records {
  std::string last_memory;
  std::string tmp_new_setting;
  std::string system_status;
  bool operator==(const Records&) const = default;
};
Records read_records();
// Which record differs, for a report; empty when none does.
std::string records_difference(const Records& a, const Records& b);

// The three record locks inside SystemStatus, held and tried from here.
class RecordLocks {
 public:
  enum Which { kLastMemory = 0, kTmpNewSetting = 1, kStatus = 2 };
  RecordLocks();
  ~RecordLocks();
  RecordLocks(const RecordLocks&) = delete;
  RecordLocks& operator=(const RecordLocks&) = delete;
  bool attached() const { return base_ != nullptr; }
  // Locks within ms; an empty result on success, else why not.
  std::string lock(Which which, int ms);
  void unlock(Which which);
  // Takes and gives back the lock within ms: empty when that worked.
  std::string try_whole(Which which, int ms);
  const unsigned char* record() const { return base_; }

 private:
  pthread_mutex_t* mutex(Which which) const;
  unsigned char* base_ = nullptr;
  bool held_[3] = {};
};

// Messages waiting on the queue of a key: (type, length) each, taken off.
std::vector<std::pair<long, std::size_t>> drain_queue(int key);
// Puts one message on the queue of a key, without waiting.
bool put_message(int key, long type, std::size_t length);

// Files.
std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// Removes the files of a folder (not its subfolders).
void empty_folder(const std::string& dir);

}  // namespace qorn::ipcfault
