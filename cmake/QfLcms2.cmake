# qf_find_lcms2(PREFIX OUT): lcms2 through pkg-config as the imported target
# PkgConfig::<PREFIX>, and OUT set ON only when a program links against it
# for this target (a 32-bit or Windows build may find the host's .pc file
# and still not link).  <PREFIX>_VERSION is set for the caller's message.
function(qf_find_lcms2 prefix out)
  set(${out} OFF PARENT_SCOPE)
  find_package(PkgConfig QUIET)
  if(NOT PKG_CONFIG_FOUND)
    return()
  endif()
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET lcms2)
  if(NOT ${prefix}_FOUND)
    return()
  endif()
  set(${prefix}_VERSION ${${prefix}_VERSION} PARENT_SCOPE)
  include(CheckCXXSourceCompiles)
  include(CMakePushCheckState)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_LIBRARIES PkgConfig::${prefix})
  check_cxx_source_compiles([[
    #include <lcms2.h>
    int main() { return cmsGetEncodedCMMversion() > 0 ? 0 : 1; }
  ]] ${prefix}_LINKS)
  cmake_pop_check_state()
  if(${prefix}_LINKS)
    set(${out} ON PARENT_SCOPE)
  endif()
endfunction()
