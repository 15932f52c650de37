# The Windows builds use spdlog, fmt and nlohmann-json header-only from the
# host's packages, through a folder that holds only them, so that no other
# Linux header can reach a Windows build. Sets `out_var` to that folder.
function(holdra_host_headers out_var)
  set(HOST_INCLUDE_DIR "/usr/include" CACHE PATH "Where the header-only libraries of the host are")
  set(_headers "${CMAKE_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${_headers}")
  foreach(_dir spdlog fmt nlohmann)
    if(NOT EXISTS "${HOST_INCLUDE_DIR}/${_dir}")
      message(FATAL_ERROR "${HOST_INCLUDE_DIR}/${_dir} is missing")
    endif()
    file(CREATE_LINK "${HOST_INCLUDE_DIR}/${_dir}" "${_headers}/${_dir}" SYMBOLIC)
  endforeach()
  set(${out_var} "${_headers}" PARENT_SCOPE)
endfunction()
