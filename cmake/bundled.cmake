# The manifest of the libraries linked into the agent from a folder made by
# scripts/linux-libs or scripts/windows-libs: for each source package named
# after the folder (openssl, curl, libzip), its line "NAME VERSION" of the
# folder's versions file (the Debian source versions they were built from). Written to BUNDLED at the top
# of the build folder, which the packages carry (scripts/package,
# scripts/package-windows), and set in HOLDRA_BUNDLED as the same lines
# separated by commas, which agent -v prints. Without a folder (the system's
# libraries) there is no manifest.
function(holdra_bundled_manifest folder)
  if(folder AND ARGN)
    list(JOIN ARGN "|" _names)
    file(STRINGS "${folder}/versions" _lines REGEX "^(${_names}) ")
    list(LENGTH _lines _count)
    list(LENGTH ARGN _expected)
    if(NOT _count EQUAL _expected)
      message(FATAL_ERROR "${folder}/versions does not name the versions of ${ARGN}")
    endif()
    list(JOIN _lines "\n" _text)
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/BUNDLED CONTENT "${_text}\n")
    list(JOIN _lines "," _joined)
    list(JOIN _lines ", " _said)
    message(STATUS "Bundled libraries (Debian sources): ${_said}")
  else()
    file(REMOVE ${PROJECT_BINARY_DIR}/BUNDLED)
    set(_joined "")
  endif()
  set(HOLDRA_BUNDLED "${_joined}" PARENT_SCOPE)
endfunction()

# OpenSSL::Crypto and OpenSSL::SSL: the static OpenSSL of such a folder, over
# the system libraries it needs (the remaining arguments).
function(holdra_bundled_openssl folder)
  add_library(OpenSSL::Crypto STATIC IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION "${folder}/lib/libcrypto.a"
                        INTERFACE_INCLUDE_DIRECTORIES "${folder}/include"
                        INTERFACE_LINK_LIBRARIES "${ARGN}")
  add_library(OpenSSL::SSL STATIC IMPORTED)
  set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION "${folder}/lib/libssl.a"
                        INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
endfunction()
