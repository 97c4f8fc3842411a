/*
 * Copies real folder trees into memory, replays a recorded list of steps over that copy, and works
 * out which file trees a power cut could leave after the first k steps. explore sorts the steps
 * into durable ones, always kept, and open ones, then hands each chosen combination of kept,
 * dropped and torn to build, which replays it from the starting snapshot. File content is tracked
 * by FileKey and names are tracked apart from it, so a rename and the data written to the same
 * file can survive independently. write_image puts such a tree back on disk.
 */
#include "crash_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/unique_fd.h"

namespace qorn::crash {
namespace {

constexpr std::size_t kSector = 512;
constexpr const char* kRoots[] = {"/var/www", "/qorn"};
// Modification times of a written image: this second plus the order of
// last change, so that writers that compare times see the recorded order.
constexpr time_t kImageEpoch = 1'700'000'000;

// The result must match the spelling used in the folder set and in kDirSync paths, as both are
// compared as strings: "/var/www/a.log" gives "/var/www".
std::string parent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : slash == std::string::npos ? "." : path.substr(0, slash);
}

bool is_name_op(FsOp::Kind kind) {
  return kind == FsOp::kCreate || kind == FsOp::kMkdir || kind == FsOp::kRename || kind == FsOp::kUnlink ||
         kind == FsOp::kRmdir;
}

bool is_data_op(FsOp::Kind kind) { return kind == FsOp::kWrite || kind == FsOp::kTruncate; }

std::vector<std::string> names_of(const FsOp& op) {
  if (op.kind == FsOp::kRename) return {op.path, op.path2};
  return {op.path};
}

// b builds on a when they share a name, or a made a folder that b uses.
bool depends(const FsOp& b, const FsOp& a) {
  // Creating "/qorn/a/f" builds on making "/qorn/a", and a rename builds on earlier steps on
  // either of its two names. The added slash keeps "/qorn/ab" from counting as inside "/qorn/a".
  for (const std::string& nb : names_of(b)) {
    for (const std::string& na : names_of(a)) {
      if (nb == na) return true;
      if (a.kind == FsOp::kMkdir && nb.starts_with(na + "/")) return true;
    }
  }
  return false;
}

void walk(const std::string& dir, Snapshot& snap) {
  // Recorded before the open, so a folder that cannot be read still appears, with no contents.
  snap.image.dirs.insert(dir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither descended into nor recorded as a
    // file.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path, snap);
    } else if (S_ISREG(st.st_mode)) {
      std::string& body = snap.image.files[path];
      body.resize(static_cast<std::size_t>(st.st_size));
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      std::size_t got = 0;
      while (fd && got < body.size()) {
        const ssize_t n = ::read(fd.get(), body.data() + got, body.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      // Cuts off the unread tail when the file shrank or the read stopped early; otherwise the
      // zeros from the first resize would pass for content.
      body.resize(got);
      snap.image.changed[path] = -1;
      snap.keys[path] = FileKey{st.st_dev, st.st_ino};
    }
  }
  ::closedir(d);
}

void clear_dir(const std::string& dir, bool remove_self) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat st {};
      // A link to a folder fails this test and is unlinked itself, so nothing behind it is
      // deleted.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        clear_dir(path, true);
      } else {
        ::unlink(path.c_str());
      }
    }
    ::closedir(d);
  }
  if (remove_self) ::rmdir(dir.c_str());
}

}  // namespace

Snapshot take_snapshot() {
  Snapshot snap;
  for (const char* root : kRoots) walk(root, snap);
  return snap;
}

void write_image(const FsImage& image, const FsImage* on_disk) {
  // on_disk must describe what the folders really hold, since files equal to it are not rewritten.
  // Differing folder sets force a full wipe and rebuild.
  if (on_disk && on_disk->dirs == image.dirs) {
    // Only what differs is written again.
    for (const auto& [path, content] : on_disk->files) {
      if (!image.files.count(path)) ::unlink(path.c_str());
    }
  } else {
    // Makes the loop below write each file, as the wipe leaves none to reuse.
    on_disk = nullptr;
    for (const char* root : kRoots) clear_dir(root, false);
    for (const std::string& dir : image.dirs) ::mkdir(dir.c_str(), 0755);  // sorted: parents first
  }
  for (const auto& [path, content] : image.files) {
    const auto it = image.changed.find(path);
    // A file untouched by the run (-1) gets kImageEpoch itself; one last changed by step 4 gets
    // kImageEpoch + 5.
    const time_t when = kImageEpoch + 1 + (it != image.changed.end() ? it->second : -1);
    const timespec times[2] = {{when, 0}, {when, 0}};
    if (on_disk) {
      const auto there = on_disk->files.find(path);
      // Equal content can still have a different place in the order of change, so the times are
      // set even when the write is skipped.
      if (there != on_disk->files.end() && there->second == content) {
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        continue;
      }
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::size_t done = 0;
    while (fd && done < content.size()) {
      const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Set after the last write, which would otherwise move the modification time to now.
    if (fd) ::futimens(fd.get(), times);
  }
}

CrashModel::CrashModel(Snapshot before, std::vector<FsOp> ops)
    : before_(std::move(before)), ops_(std::move(ops)) {}

FsImage CrashModel::logical(std::size_t k) const { return build(k, std::vector<Choice>(k, kKeep), 0); }

FsImage CrashModel::build(std::size_t k, const std::vector<Choice>& choice, std::uint64_t torn_seed) const {
  std::map<std::string, FileKey> names = before_.keys;
  std::map<FileKey, std::string> content;
  std::map<FileKey, long> changed;
  // Names that share a key, such as hard links, share one content entry, so a write through one
  // shows under both.
  for (const auto& [path, key] : before_.keys) {
    content[key] = before_.image.files.at(path);
    changed[key] = -1;
  }
  std::set<std::string> dirs = before_.image.dirs;
  // Needs k no greater than the number of steps, and a choice for each of the first k.
  for (std::size_t i = 0; i < k; ++i) {
    const FsOp& op = ops_[i];
    if (choice[i] == kDrop) continue;
    switch (op.kind) {
      case FsOp::kCreate:
        names[op.path] = op.key;
        content[op.key].clear();
        changed[op.key] = static_cast<long>(i);
        break;
      case FsOp::kMkdir:
        dirs.insert(op.path);
        break;
      case FsOp::kRename:
        if (const auto it = names.find(op.path); it != names.end()) {
          // The key is copied out first because erase invalidates the iterator. Assigning to path2
          // then replaces whatever file had that name.
          const FileKey key = it->second;
          names.erase(it);
          names[op.path2] = key;
        }
        break;
      case FsOp::kUnlink:
        names.erase(op.path);
        break;
      case FsOp::kRmdir:
        dirs.erase(op.path);
        break;
      case FsOp::kTruncate:
        content[op.key].resize(op.offset);
        changed[op.key] = static_cast<long>(i);
        break;
      case FsOp::kWrite: {
        // Data goes to the key even if the create was dropped; with no name pointing to it, it
        // never reaches the image.
        std::string& data = content[op.key];
        changed[op.key] = static_cast<long>(i);
        const std::uint64_t end = op.offset + op.bytes.size();
        if (choice[i] == kKeep) {
          if (data.size() < end) data.resize(end);
          std::copy(op.bytes.begin(), op.bytes.end(), data.begin() + static_cast<long>(op.offset));
          break;
        }
        // Torn: each 512-byte sector the write touches is kept or lost on
        // its own; at least one of each. The file reaches the end of the
        // last sector kept; what lies between reads as zeros.
        const std::uint64_t first = op.offset / kSector;
        // A write of 600 bytes at offset 500 ends at 1100 and touches sectors 0 to 2, so count is
        // 3.
        const std::uint64_t last = (end - 1) / kSector;
        const std::size_t count = static_cast<std::size_t>(last - first + 1);
        // Mixing in the step index gives each torn write its own pattern, while the same torn_seed
        // rebuilds the same image.
        std::mt19937_64 rng(torn_seed ^ (0x9E3779B97F4A7C15ull * (i + 1)));
        std::vector<bool> keep(count);
        for (std::size_t s = 0; s < count; ++s) keep[s] = (rng() & 1) != 0;
        // The order of these two checks matters little with two or more sectors: clearing one of a
        // full set still leaves another kept.
        if (std::all_of(keep.begin(), keep.end(), [](bool b) { return b; })) keep[rng() % count] = false;
        if (std::none_of(keep.begin(), keep.end(), [](bool b) { return b; })) keep[rng() % count] = true;
        for (std::size_t s = 0; s < count; ++s) {
          if (!keep[s]) continue;
          // Clamps the sector to the write's own bytes. For 600 bytes at offset 500, sector 1
          // alone copies op bytes 12 up to 524 into 512 up to 1024, and the file grows to 1024 at
          // most.
          const std::uint64_t from = std::max(op.offset, (first + s) * kSector);
          const std::uint64_t to = std::min(end, (first + s + 1) * kSector);
          if (data.size() < to) data.resize(to);
          std::copy(op.bytes.begin() + static_cast<long>(from - op.offset),
                    op.bytes.begin() + static_cast<long>(to - op.offset),
                    data.begin() + static_cast<long>(from));
        }
        break;
      }
      default:
        break;
    }
  }
  FsImage image;
  image.dirs = dirs;
  for (const auto& [path, key] : names) {
    // A name whose folder is gone went with it.
    if (!dirs.count(parent(path))) continue;
    image.files[path] = content[key];
    image.changed[path] = changed[key];
  }
  return image;
}

std::size_t CrashModel::explore(std::size_t k, std::size_t limit, std::mt19937_64& rng,
                                const std::function<void(const FsImage&)>& visit) const {
  // Which steps are already durable at this point.
  std::vector<bool> durable(k, false);
  for (std::size_t i = 0; i < k; ++i) {
    const FsOp& op = ops_[i];
    // Syncs change no content, so they are fixed as kept and take no place among the open choices.
    if (!is_name_op(op.kind) && !is_data_op(op.kind)) {
      durable[i] = true;
      continue;
    }
    std::set<std::string> need;  // folders whose sync makes a name step durable
    if (is_name_op(op.kind)) {
      need.insert(parent(op.path));
      // A rename across folders is durable only once both have been synced, in either order, or
      // after a kSyncAll.
      if (op.kind == FsOp::kRename) need.insert(parent(op.path2));
    }
    for (std::size_t j = i + 1; j < k && !durable[i]; ++j) {
      const FsOp& later = ops_[j];
      if (later.kind == FsOp::kSyncAll) durable[i] = true;
      // Matched by key, so the sync counts even if the file was renamed in between.
      if (is_data_op(op.kind) && later.kind == FsOp::kFsync && later.key == op.key) durable[i] = true;
      if (is_name_op(op.kind) && later.kind == FsOp::kDirSync) need.erase(later.path);
      if (is_name_op(op.kind) && need.empty()) durable[i] = true;
    }
  }
  // A durable name step brings the earlier steps it builds on with it.
  for (std::size_t i = k; i-- > 0;) {
    if (!durable[i] || !is_name_op(ops_[i].kind)) continue;
    for (std::size_t a = 0; a < i; ++a) {
      if (!durable[a] && is_name_op(ops_[a].kind) && depends(ops_[i], ops_[a])) durable[a] = true;
    }
  }
  std::vector<std::size_t> open;  // steps that may go either way
  std::vector<int> arity;
  for (std::size_t i = 0; i < k; ++i) {
    if (durable[i]) continue;
    const FsOp& op = ops_[i];
    // 100 bytes at offset 500 cross from sector 0 into 1 and may tear; 512 bytes at offset 0 stay
    // in one sector and are only kept or dropped.
    const bool tearable =
        op.kind == FsOp::kWrite && (op.offset / kSector) != ((op.offset + op.bytes.size() - 1) / kSector);
    open.push_back(i);
    arity.push_back(tearable ? 3 : 2);
  }
  std::vector<std::vector<std::size_t>> deps(open.size());
  for (std::size_t b = 0; b < open.size(); ++b) {
    if (!is_name_op(ops_[open[b]].kind)) continue;
    // deps holds positions in open, not step indexes. Durable steps need no entry, as they are
    // never dropped.
    for (std::size_t a = 0; a < b; ++a) {
      if (is_name_op(ops_[open[a]].kind) && depends(ops_[open[b]], ops_[open[a]])) deps[b].push_back(a);
    }
  }
  const auto valid = [&](const std::vector<int>& pick) {
    for (std::size_t b = 0; b < open.size(); ++b) {
      if (pick[b] == kDrop) continue;
      for (std::size_t a : deps[b]) {
        if (pick[a] == kDrop) return false;
      }
    }
    return true;
  };
  const auto run = [&](const std::vector<int>& pick, std::uint64_t seed) {
    std::vector<Choice> choice(k, kKeep);
    for (std::size_t n = 0; n < open.size(); ++n) choice[open[n]] = static_cast<Choice>(pick[n]);
    visit(build(k, choice, seed));
  };

  // A tearable write alone has more states than any limit (each sector
  // kept or lost): those points are sampled.
  double total = 1;
  for (int a : arity) total *= a;
  const bool tearing = std::find(arity.begin(), arity.end(), 3) != arity.end();
  std::size_t visited = 0;
  if (!tearing && total <= static_cast<double>(limit)) {
    std::vector<int> pick(open.size(), 0);
    for (std::size_t n = 0; n < static_cast<std::size_t>(total); ++n) {
      // The digits of n are the choices, lowest first: with three open steps, n = 5 gives drop,
      // keep, drop. With no open steps the loop runs once and visits the single possible state.
      std::size_t rest = n;
      for (std::size_t d = 0; d < open.size(); ++d) {
        pick[d] = static_cast<int>(rest % static_cast<std::size_t>(arity[d]));
        rest /= static_cast<std::size_t>(arity[d]);
      }
      if (!valid(pick)) continue;
      run(pick, rng());
      ++visited;
    }
    return visited;
  }
  std::set<std::vector<int>> seen;
  // Repeated draws use up attempts without being visited, so the cap ends the search when new
  // combinations become rare; fewer than limit may then be visited.
  for (std::size_t attempt = 0; attempt < limit * 4 && visited < limit; ++attempt) {
    std::vector<int> pick(open.size());
    for (std::size_t d = 0; d < open.size(); ++d) {
      pick[d] = static_cast<int>(rng() % static_cast<std::uint64_t>(arity[d]));
      // Dependencies sit earlier in open, so their picks are final here and one drop spreads along
      // the chain. That makes each draw valid without calling valid.
      for (std::size_t a : deps[d]) {
        if (pick[a] == kDrop) pick[d] = kDrop;
      }
    }
    // Torn picks differ by their sectors too: each draw is a state of its own.
    const bool has_torn = std::find(pick.begin(), pick.end(), static_cast<int>(kTorn)) != pick.end();
    if (!has_torn && !seen.insert(pick).second) continue;
    run(pick, rng());
    ++visited;
  }
  return visited;
}

}  // namespace qorn::crash
