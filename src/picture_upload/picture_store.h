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
// hold links: one is followed only when the rule of common/shared_folder.h
// trusts it; with any other link the write fails and touches nothing.
//
// The new file takes over from the old picture what an in-place rewrite
// would keep, judged without following a link:
// - owner and group, from a regular file with one name (root alone can
//   give a file away; another writer keeps its own);
// - permission bits, from a regular file (0777 only, never set-id or sticky
//   bits), at most 0644 of them when another user owns it.
// Anything else (a symbolic link, a device, an empty folder) and a missing
// file give this process's own 0644 file, and the name is replaced, never
// written through. The file is filled while it is still ours and 0600, and
// given its owner and bits only once whole.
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
// (the name not followed when it is a link; its folder as above). A copy
// never has wider permission bits than its source.
bool replace_file_from(const char* path, const char* source) noexcept;

// As replace_file, with the whole content of the file open at source
// (read from its start); bits as above.
bool replace_file_from(const char* path, int source) noexcept;

// As replace_file_from, only when the regular file open at source is, as
// read, a picture of the given type that an upload could have stored
// (PictureFileCheck); otherwise false, and path is left as it was.
bool replace_file_from_picture(const char* path, int source, int type) noexcept;

// The picture the endpoint last stored at path (kJpegPath or kBmpPath).
// take_stored hands it over once; empty descriptors when none is kept.
void keep_stored(const char* path, StoredPicture stored) noexcept;
StoredPicture take_stored(const char* path) noexcept;

// Replaces the copy at persistent with the picture stored at stored (the
// same picture type). When this process stored it, the copy is of a
// checked picture, never of what someone else merely put at the name:
// - answered (the picture service answered its reload request): the file
//   now at the name, in the folder the store checked, when it is a regular
//   file with one name that is, as read, a picture an upload could have
//   stored (the service may have put its own picture there);
// - otherwise, or when that file is no such picture: the file this process
//   wrote, judged again as it is read; when it no longer passes, no copy.
// A picture this process did not store is copied from the name, never
// through a link, as a peer that writes the picture itself expects.
bool copy_to_persistent(const char* stored, const char* persistent, bool answered) noexcept;

}  // namespace qorn::upload
