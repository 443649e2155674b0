# Warnings for our own targets; third-party headers come in as system headers.
add_library(kelm_warnings INTERFACE)
target_compile_options(kelm_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<BOOL:${KELM_WERROR}>:-Werror>)
