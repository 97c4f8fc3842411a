// Start-up and readiness of the publication of stored pictures, and the
// reload round with the picture service.
//
// The responder owns SIGALRM and the real-time interval timer (ITIMER_REAL):
// each reload round arms the timer as its bound and sets its own SIGALRM
// handler, and on return disarms the timer and puts the caller's handler
// back. A caller's own timer does not survive a round.
#pragma once

#include <cstddef>

namespace qorn::upload {

// Seconds the endpoint waits for the picture service's reload answer; a
// service that has died must not freeze the endpoint for good.
inline constexpr unsigned kReloadWaitSeconds = 10;

// Attaches the shared store and the queue table; failures are printed by
// the layers themselves and the endpoint starts in any case.
void publication_start() noexcept;

// True when the shared records that publication writes are attached. When
// none of them is, the store's start-up is tried again first; otherwise each
// missing record is attached on its own. Prints one line when the upload
// has to be refused.
bool publication_ready() noexcept;

// The queue side of one reload round, so that the round's rules can be
// driven with any timing. The device's queue layer is the real one.
class ReloadQueue {
 public:
  virtual ~ReloadQueue() = default;
  // Takes answers left over from earlier rounds off the queue, without
  // waiting for more.
  virtual void discard_answers() = 0;
  virtual void send(const unsigned char* request, std::size_t size) = 0;
  // Waits for one answer into buffer; 1 when exactly size bytes came,
  // otherwise 0 (also when a signal ended the wait).
  virtual int receive(unsigned char* buffer, std::size_t size) = 0;
};

// One round: discard stale answers, send the request, wait for the answer,
// all within kReloadWaitSeconds. Gives receive's result; prints one line
// when the bound ran out and no answer was taken.
int reload_round(ReloadQueue& queue, unsigned char argument) noexcept;

}  // namespace qorn::upload

// Takes answers left from earlier requests off the queue, sends the reload
// request with the given argument byte and waits, at most kReloadWaitSeconds
// (drain included), for the picture service's answer. Gives 1 when an answer
// of exactly 288 bytes arrived, otherwise 0. Internal to the responder.
int request_picture_reload(unsigned char argument) noexcept;
