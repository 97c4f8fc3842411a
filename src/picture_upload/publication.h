// Start-up and readiness of the publication of stored pictures.
#pragma once

namespace qorn::upload {

// Seconds the endpoint waits for the picture service's reload answer; a
// service that has died must not freeze the endpoint for good.
inline constexpr unsigned kReloadWaitSeconds = 10;

// Attaches the shared store and the queue table; failures are printed by
// the layers themselves and the endpoint starts in any case.
void publication_start() noexcept;

// True when the shared records that publication writes are attached. When
// none of them is, attaching is tried again first. Prints one line when
// the upload has to be refused.
bool publication_ready() noexcept;

}  // namespace qorn::upload
