// Output-timing selector and stream-profile lookup.
#include <qorn/shm_store.h>

#include <cstdint>
#include <cstring>

#include "common/le_bytes.h"
#include "shm_fields.h"

using namespace qorn::shm;

extern "C" {

// Stores an output-timing selector together with its four values, and turns the stored
// stream-profile index into a format. The setter writes the selector first, then fills the values
// from a custom timing or the built-in table, all under the tmp-new-setting lock. The getter reads
// its index through read_field and looks it up once that lock is released.
QORN_API void qorn_shm_set_tmp_output_timing(int index) {
  unsigned char* tmp_index = field_ptr(rows::tmp_output_timing);
  unsigned char* tmp_values = field_ptr(rows::tmp_timing_values);
  if (!tmp_index) return;
  // Only the low byte of the argument counts: 258 becomes 2.
  const auto idx = static_cast<std::uint8_t>(index);
  LockGuard tmp_lock(Lock::tmp_new_setting);
  qorn::store_le<std::uint16_t>(tmp_index, 0, idx);
  if (idx >= kOutputTimingCount) return;  // stands for no timing: values kept
  if (idx <= 1) {
    // Lock order of the store: tmp-new-setting, then last-memory.
    const FieldRow& custom = idx == 0 ? rows::custom_timing_0 : rows::custom_timing_1;
    unsigned char* src = field_ptr(custom);
    if (!src) return;
    LockGuard lm_lock(Lock::last_memory);
    std::memcpy(tmp_values, src, custom.width);
    return;
  }
  // Indexes 0 and 1 have returned above, so the table serves 2 and up.
  const OutputTiming& t = kOutputTimingTable[idx];
  qorn::store_le<std::uint16_t>(tmp_values, 0, t.width);
  qorn::store_le<std::uint16_t>(tmp_values, 2, t.height);
  qorn::store_le<std::uint16_t>(tmp_values, 4, t.scan);
  qorn::store_le<std::uint16_t>(tmp_values, 6, t.rate);
}

QORN_API void qorn_shm_get_stream_profile_format(uint16_t* width, uint16_t* height, uint16_t* fps) {
  std::uint64_t row = 0;
  if (!read_field(rows::stream_profile, row)) return;
  if (row >= kStreamProfileCount) return;  // names no profile: leave the caller's values
  const StreamProfile& p = kStreamProfileTable[row];
  *width = p.width;
  *height = p.height;
  *fps = p.fps;
}

}  // extern "C"
