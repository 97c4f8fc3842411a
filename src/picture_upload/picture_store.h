// Replacing a picture file so that it is never seen half-written, never
// written through whatever someone put in its place, and never given more
// than permission bits.
#pragma once

#include <cstddef>
#include <span>

#include "common/unique_fd.h"

namespace qorn::upload {

inline constexpr char kImageDir[] = "/var/www/images";
inline constexpr char kJpegPath[] = "/var/www/images/CustomImage.jpg";
inline constexpr char kBmpPath[] = "/var/www/images/CustomImage.bmp";
// The copies that survive a restart.
inline constexpr char kPersistentJpegPath[] = "/qorn/CustomImage.jpg";
inline constexpr char kPersistentBmpPath[] = "/qorn/CustomImage.bmp";

// Temporary files are made beside the picture as ".<name>.XXXXXX.part",
// for example ".CustomImage.jpg.k3Zq9a.part": created exclusively under a
// name nobody could have prepared, hidden from listings of the served
// folder, and recognisable afterwards so that a leftover of a killed
// writer can be removed (so is ".<name>.part", which earlier builds used).
inline constexpr char kTempSuffix[] = ".part";

// Writes bytes to a new temporary file beside path, syncs it, renames it
// over path and syncs the folder.
//
// The old picture is judged with lstat: a regular file that this process's
// user owns passes on its permission bits (0777 only, never set-id or
// sticky bits); anything else (another user's file, a symbolic link, a
// device, an empty folder) and a missing file give mode 0644, and the name
// is replaced, never written through.
//
// Leftover temporary files of either picture in the folder are removed
// first: those of writers that died (a link or other non-file at such a
// name goes too). A writer holds an exclusive flock on its temporary file
// until the rename, so a live writer's file stays (only a clean-up that
// comes between another writer's creation of its file and its lock could
// still remove it; that write then fails, it never leaves a torn picture).
// On any failure the temporary file is removed, path is left as it was,
// and the result is false.
//
// When written is given, it receives on success a descriptor of the file
// that was written (now at path), open for reading.
bool replace_file(const char* path, std::span<const unsigned char> bytes,
                  UniqueFd* written = nullptr) noexcept;

// As replace_file, with the current content of the regular file at source
// (not followed when it is a link).
bool replace_file_from(const char* path, const char* source) noexcept;

// As replace_file, with the whole content of the file open at source
// (read from its start).
bool replace_file_from(const char* path, int source) noexcept;

// The picture the endpoint last stored at path (kJpegPath or kBmpPath), as
// the descriptor it wrote: the copy into /qorn/ is made from these bytes,
// the ones that were checked, whatever has been put at the name since.
// take_stored hands it over once; an empty descriptor when none is kept.
void keep_stored(const char* path, UniqueFd written) noexcept;
UniqueFd take_stored(const char* path) noexcept;

}  // namespace qorn::upload
