# Fails when a production source includes a layer above its own, so the
# one-way order of the tree (program -> binding -> rpc -> rpc/http2 ->
# rpc types -> log/base, with net beside rpc/http2 for rpc alone) holds in
# the includes, not only in the links.
# Run at build time: cmake -DROOT=<source dir> -P CheckLayers.cmake
#
# Each rule: a path prefix, then the include prefixes its files may use
# (comma-separated).
# The first rule whose prefix matches a file applies. Tests, fuzz targets and
# the benchmark may include anything.
set(rules
  "base/|base/"
  "log/|base/,log/"
  "flags/|base/,flags/"
  "net/|base/,log/,net/"
  "rpc/metadata.|base/,rpc/metadata.h"
  "rpc/call_context.|base/,rpc/metadata.h,rpc/call_context.h"
  "rpc/diag_log.|base/,log/,rpc/diag_log.h"
  "rpc/http2/|base/,log/,rpc/http2/,rpc/metadata.h,rpc/call_context.h,rpc/diag_log.h"
  "rpc/|base/,log/,net/,rpc/"
  "services/|base/,log/,flags/,net/,rpc/,services/,kelm/")
# What the transport must not see, and what the server's public headers must
# not show their users. The transport does no I/O: no Asio, and none of the
# headers of sockets, names, polling or descriptors (the server's connection
# in rpc/ does that).
set(banned_system
  "rpc/http2/|google/protobuf,asio,sys/socket.h,sys/un.h,netinet/,arpa/,netdb.h,poll.h,sys/poll.h,sys/epoll.h,sys/select.h,unistd.h,fcntl.h"
  "rpc/metadata.|google/protobuf,asio,nghttp2"
  "rpc/call_context.|google/protobuf,asio,nghttp2"
  "rpc/server.h|asio,nghttp2"
  "rpc/client.h|asio,nghttp2")

# The prefixes of the first rule in `rule_list` whose path prefix starts `file`, as a list.
function(first_rule file rule_list out)
  set(result "")
  foreach(rule IN LISTS rule_list)
    string(REPLACE "|" ";" parts "${rule}")
    list(GET parts 0 prefix)
    string(FIND "${file}" "${prefix}" at)
    if(at EQUAL 0)
      list(GET parts 1 result)
      string(REPLACE "," ";" result "${result}")
      break()
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${ROOT}
  ${ROOT}/base/* ${ROOT}/log/* ${ROOT}/flags/* ${ROOT}/net/* ${ROOT}/rpc/* ${ROOT}/services/*)
set(failures "")
foreach(file IN LISTS sources)
  if(NOT file MATCHES "\\.(h|cc)$" OR file MATCHES "_test[^/]*$")
    continue()
  endif()
  file(STRINGS ${ROOT}/${file} includes REGEX "^#include [\"<]")
  first_rule("${file}" "${rules}" allowed)
  first_rule("${file}" "${banned_system}" banned)
  foreach(line IN LISTS includes)
    if(line MATCHES "^#include \"([^\"]+)\"")
      set(inc "${CMAKE_MATCH_1}")
      set(ok FALSE)
      foreach(prefix IN LISTS allowed)
        string(FIND "${inc}" "${prefix}" at)
        if(at EQUAL 0)
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        string(APPEND failures "\n  ${file}: #include \"${inc}\" reaches above its layer")
      endif()
    elseif(line MATCHES "^#include <([^>]+)>")
      set(inc "${CMAKE_MATCH_1}")
      foreach(prefix IN LISTS banned)
        string(FIND "${inc}" "${prefix}" at)
        if(at EQUAL 0)
          string(APPEND failures "\n  ${file}: #include <${inc}> is not for this layer")
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "layering:${failures}")
endif()
