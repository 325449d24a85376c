# The distribution's hardening for release and package builds: stack protector, fortified libc
# calls, full RELRO with immediate binding (bind-now) and position-independent executables.
#
# VARNEL_HARDENING: AUTO (the default) hardens optimised builds (Release, RelWithDebInfo,
# MinSizeRel) without sanitizers or fuzzing; ON and OFF force it. The build of the Debian package
# is the default RelWithDebInfo build, so the packaged program is hardened.
#
# The flags come from dpkg-buildflags with every hardening feature on (the same flags a Debian
# package build gets with DEB_BUILD_MAINT_OPTIONS=hardening=+all), less what is not hardening:
# optimisation and debug levels (the build type's) and the prefix maps of a package build folder.
# Without dpkg-buildflags the equivalent set for GCC and Clang is used.

set(VARNEL_HARDENING AUTO CACHE STRING
  "Harden the programs (stack protector, fortify, full RELRO, bind-now, PIE): AUTO, ON or OFF")
set_property(CACHE VARNEL_HARDENING PROPERTY STRINGS AUTO ON OFF)

set(_varnel_harden OFF)
if(VARNEL_HARDENING STREQUAL "AUTO")
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT VARNEL_SANITIZE
     AND NOT VARNEL_FUZZ)
    set(_varnel_harden ON)
  endif()
elseif(VARNEL_HARDENING)
  set(_varnel_harden ON)
endif()

if(_varnel_harden)
  set(_varnel_compile_flags "")
  set(_varnel_link_flags "")
  find_program(VARNEL_DPKG_BUILDFLAGS dpkg-buildflags)
  mark_as_advanced(VARNEL_DPKG_BUILDFLAGS)
  if(VARNEL_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                "${VARNEL_DPKG_BUILDFLAGS}" --get ${kind}
        OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _status)
      if(NOT _status EQUAL 0)
        message(FATAL_ERROR "varnel-update: dpkg-buildflags --get ${kind} failed (${_status})")
      endif()
      separate_arguments(_flags UNIX_COMMAND "${_flags}")
      list(FILTER _flags EXCLUDE REGEX "^-(g.*|O.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
      if(kind STREQUAL "LDFLAGS")
        list(APPEND _varnel_link_flags ${_flags})
      else()
        list(APPEND _varnel_compile_flags ${_flags})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _varnel_compile_flags)
  else()
    set(_varnel_compile_flags -fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
      -Wformat -Werror=format-security)
    set(_varnel_link_flags -Wl,-z,relro -Wl,-z,now)
  endif()
  # dpkg-buildflags leaves PIE to the compiler's default where that is PIE; ask for it anyway.
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(${_varnel_compile_flags})
  add_link_options(${_varnel_link_flags})
  list(JOIN _varnel_compile_flags " " _shown_compile)
  list(JOIN _varnel_link_flags " " _shown_link)
  message(STATUS "varnel-update: hardened build: ${_shown_compile} | ${_shown_link} | PIE")
else()
  message(STATUS "varnel-update: hardening off (VARNEL_HARDENING=${VARNEL_HARDENING}, "
    "build type ${CMAKE_BUILD_TYPE})")
endif()
