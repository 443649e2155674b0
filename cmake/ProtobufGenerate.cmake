# kelm_protobuf_generate(<out-var> PROTO_ROOT <dir> PROTOS <file>...)
# Runs protoc at build time; outputs land in the build tree, keeping the
# proto's path relative to PROTO_ROOT so the runtime registers it under that path.
function(kelm_protobuf_generate out_var)
  cmake_parse_arguments(ARG "" "PROTO_ROOT" "PROTOS" ${ARGN})
  set(outputs)
  foreach(proto ${ARG_PROTOS})
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${ARG_PROTO_ROOT} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(cc ${CMAKE_BINARY_DIR}/gen/${stem}.pb.cc)
    set(h ${CMAKE_BINARY_DIR}/gen/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
      COMMAND protobuf::protoc --proto_path=${ARG_PROTO_ROOT}
              --cpp_out=${CMAKE_BINARY_DIR}/gen ${rel}
      DEPENDS ${abs} protobuf::protoc
      WORKING_DIRECTORY ${ARG_PROTO_ROOT}
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND outputs ${cc} ${h})
  endforeach()
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()
