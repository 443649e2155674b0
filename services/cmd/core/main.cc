// core: the health-check server's entry.
#include <cstdint>

#include "flags/flag_set.h"

namespace {

// Declared before main runs, so the usage text always lists it.
const int64_t* const port =
    kelm::flags::CommandLine().Int64("port", 50051, "The server port");

}  // namespace

int main(int argc, char** argv) {
  kelm::flags::ParseOrExit(kelm::flags::CommandLine(), argc, argv);
  return 0;  // listening on *port follows here
}
