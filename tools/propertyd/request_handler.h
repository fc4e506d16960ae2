#pragma once
// propertyd's handling of one change request: who sent it, whether it is
// whole and well-formed, and applying it to the area. Kept apart from the
// daemon's main loop so that tests and the fuzz target drive it directly
// over a socket pair.

#include "prop_area_writer.h"

namespace zvk {

// Reads one 128-byte request (prop_msg) from the connected local socket fd
// (at most a second in total) and applies it to area. Every refusal and
// every change is reported on standard error with the peer's pid and uid.
// Returns true when the area was changed. Does not close fd.
bool handle_connection(int fd, PropArea area);

}  // namespace zvk
