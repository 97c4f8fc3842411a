// Replacing a picture file so that it is never seen half-written, never
// written through whatever someone put in its place or in its folder's
// place, and never given more than permission bits.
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

// What a store leaves for the copy that follows it: the folder the picture
// was written in, as it was checked, and the file as it was written.
struct StoredPicture {
  UniqueFd folder;
  UniqueFd file;
};

// Writes bytes to a new temporary file beside path, syncs it, renames it
// over path and syncs the folder.
//
// The folder is opened once, and every step (the clean-up below, the
// temporary file, the look at the old picture, the rename, the sync) is
// taken relative to that handle, so none can land in another folder. Members
// of the device's groups may write the folders, so the folder's path may
// hold links: one is followed only when it belongs to root, to this
// process's user, or to the owner of the folder that holds it (the kernel's
// protected-links rule, common/shared_folder.h); with anyone else's link
// the write fails and touches nothing.
//
// The old picture is judged without following a link: a regular file passes
// on its permission bits (0777 only, never set-id or sticky bits), at most
// 0644 of them when another user owns it; anything else (a symbolic link, a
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
// When stored is given, it receives on success the folder's handle and a
// descriptor of the file that was written (now at path), open for reading.
bool replace_file(const char* path, std::span<const unsigned char> bytes,
                  StoredPicture* stored = nullptr) noexcept;

// As replace_file, with the current content of the regular file at source
// (the name not followed when it is a link; its folder as above).
bool replace_file_from(const char* path, const char* source) noexcept;

// As replace_file, with the whole content of the file open at source
// (read from its start).
bool replace_file_from(const char* path, int source) noexcept;

// The picture the endpoint last stored at path (kJpegPath or kBmpPath).
// take_stored hands it over once; empty descriptors when none is kept.
void keep_stored(const char* path, StoredPicture stored) noexcept;
StoredPicture take_stored(const char* path) noexcept;

// Replaces the copy at persistent with the picture stored at stored (the
// same picture type). When this process stored it, the copy is made from
// the file at the name in the folder the store checked, if that is a
// regular file with one name of this process's own user (a peer of the
// device, such as the picture service, may have put its picture there),
// and otherwise from the descriptor that wrote it: what someone else put
// at the name is not what was checked. A picture this process did not
// store is copied from the name, never through a link.
bool copy_to_persistent(const char* stored, const char* persistent) noexcept;

}  // namespace qorn::upload
