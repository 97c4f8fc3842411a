// The states a file system may be left in when the power goes, after a
// recorded run, under a conservative model:
//   - data written since the last fsync of its file may be kept, dropped,
//     or torn at 512-byte sectors;
//   - a create, rename, unlink or mkdir persists only once its folder has
//     been fsynced; before that it may be kept or dropped, independently of
//     the others, except that a step on a name needs the earlier steps on
//     that name (and on its folder) that it builds on;
//   - everything before a completed fsync of its file (data) or folder
//     (names) persists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tracer.h"

namespace qorn::crash {

// The watched folders as files (path to content, with an order of last
// change for modification times) and folders.
struct FsImage {
  std::map<std::string, std::string> files;
  std::map<std::string, long> changed;  // op index of the last data change, -1 before the run
  std::set<std::string> dirs;
  bool operator==(const FsImage& other) const { return files == other.files && dirs == other.dirs; }
};

// Reads the watched folders as they stand, with the identity of each file.
struct Snapshot {
  FsImage image;
  std::map<std::string, FileKey> keys;
};
Snapshot take_snapshot();

// Replaces the content of the watched folders with image (modification
// times in the order of last change). With on_disk, what the folders hold
// now, only the files that differ are written.
void write_image(const FsImage& image, const FsImage* on_disk = nullptr);

class CrashModel {
 public:
  CrashModel(Snapshot before, std::vector<FsOp> ops);

  // Crash points: after 0, 1, ..., ops().size() steps.
  std::size_t points() const { return ops_.size() + 1; }
  const std::vector<FsOp>& ops() const { return ops_; }

  // What the running program saw after the first k steps.
  FsImage logical(std::size_t k) const;

  // Visits the states at crash point k: all of them when there are at
  // most limit, otherwise limit distinct ones drawn with rng. Gives the
  // number visited.
  std::size_t explore(std::size_t k, std::size_t limit, std::mt19937_64& rng,
                      const std::function<void(const FsImage&)>& visit) const;

 private:
  enum Choice : std::uint8_t { kKeep, kDrop, kTorn };
  FsImage build(std::size_t k, const std::vector<Choice>& choice, std::uint64_t torn_seed) const;

  Snapshot before_;
  std::vector<FsOp> ops_;
};

}  // namespace qorn::crash
