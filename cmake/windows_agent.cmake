# The Windows build of the agent (included by the top CMakeLists.txt when the
# target is Windows): agent.exe, statically linked, in the build folder's top.
#
# OpenSSL, libcurl and libzip come from HOLDRA_WINDOWS_LIBS, the folder
# scripts/windows-libs builds (once per machine); zlib from Debian's
# libz-mingw-w64-dev. spdlog, fmt and nlohmann-json are used header-only from
# the host's packages (cmake/host_headers.cmake); Duktape is compiled from its
# shipped source as on Linux. Linux-only parts stay out: libarchive (HOLDRA_LIBARCHIVE
# off), the Linux collectors.

set(HOLDRA_WINDOWS_LIBS "" CACHE PATH "Folder of the Windows libraries (scripts/windows-libs --print)")
if(NOT EXISTS "${HOLDRA_WINDOWS_LIBS}/versions")
  message(FATAL_ERROR "HOLDRA_WINDOWS_LIBS (${HOLDRA_WINDOWS_LIBS}) is not a folder made by scripts/windows-libs")
endif()
set(HOLDRA_LIBARCHIVE OFF CACHE BOOL "Link libarchive, the tar reader of the Linux and macOS update packages" FORCE)
set(HOLDRA_WINDOWS_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "Base CA bundle installed beside agent.exe as curl-ca-bundle.crt")

include(cmake/host_headers.cmake)
holdra_host_headers(_headers)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_headers}")
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_headers}"
                      INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_headers}"
                      INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL"
                      INTERFACE_LINK_LIBRARIES fmt::fmt)

find_package(Threads REQUIRED)
find_library(HOLDRA_MINGW_ZLIB NAMES libz.a REQUIRED)
add_library(ZLIB::ZLIB STATIC IMPORTED)
set_target_properties(ZLIB::ZLIB PROPERTIES IMPORTED_LOCATION "${HOLDRA_MINGW_ZLIB}")

set(_libs "${HOLDRA_WINDOWS_LIBS}")
include(cmake/bundled.cmake)
holdra_bundled_manifest("${_libs}" openssl curl libzip)
holdra_bundled_openssl("${_libs}" ws2_32 gdi32 crypt32 advapi32 user32)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION "${_libs}/lib/libcurl.a"
                      INTERFACE_INCLUDE_DIRECTORIES "${_libs}/include"
                      INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
                      INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ZLIB::ZLIB;ws2_32;crypt32;bcrypt;advapi32;iphlpapi")
add_library(libzip::zip STATIC IMPORTED)
set_target_properties(libzip::zip PROPERTIES IMPORTED_LOCATION "${_libs}/lib/libzip.a"
                      INTERFACE_INCLUDE_DIRECTORIES "${_libs}/include"
                      INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;bcrypt;advapi32")

# Windows 7 interfaces and later; wide-character Win32 calls throughout; no GDI
# (its ERROR macro would meet the log levels).
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX NOGDI _WIN32_WINNT=0x0601 UNICODE _UNICODE
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)  # localtime_r and gmtime_r
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

include(cmake/holdra.cmake)
add_subdirectory(agent)

set_target_properties(agent PROPERTIES OUTPUT_NAME agent)
target_link_options(agent PRIVATE -static -static-libgcc -static-libstdc++)
# The HTTP client's own CA bundle: the base of var/cacert.pem, read from
# beside the executable (the name libcurl's tool looks for on Windows).
configure_file(${HOLDRA_WINDOWS_CA_BUNDLE} ${PROJECT_BINARY_DIR}/curl-ca-bundle.crt COPYONLY)

# The end-to-end tests' program that runs every query of the WMI and registry
# layers under Wine, recording what it asked (tests/e2e/test_windows_access.py).
add_executable(windows_access_driver ${PROJECT_SOURCE_DIR}/tests/e2e/drivers/windows_access_driver.cpp)
target_link_libraries(windows_access_driver PRIVATE holdra_windows)
target_link_options(windows_access_driver PRIVATE -static -static-libgcc -static-libstdc++)
