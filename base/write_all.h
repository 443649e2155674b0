// Writing a whole buffer to a descriptor with plain write(2), for the places
// that must not buffer: standard error, whose lines stay whole against other
// writers of the same stream.
#pragma once

#include <string_view>

namespace kelm {

// Writes all of `data` to `fd`, continuing after a partial write and retrying
// on EINTR. Stops at the first other failure (or a write of nothing) and
// returns false; callers on stderr have nobody to tell and ignore it.
// SIGPIPE is left alone: a closed stderr pipe ends the process, as it should.
bool WriteAll(int fd, std::string_view data);

}  // namespace kelm
