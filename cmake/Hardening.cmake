# The programs run as root on production machines: they get the protections a Debian
# package build gives, whatever flags the build was started with.
if(QTC_WINDOWS)
  return()
endif()

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
# What Debian's newer defaults add, where the compiler and the target have them.
include(CheckCXXCompilerFlag)
foreach(_qtc_flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "QTC_HAS${_qtc_flag}" _qtc_var)
  check_cxx_compiler_flag(${_qtc_flag} ${_qtc_var})
  if(${_qtc_var})
    add_compile_options(${_qtc_flag})
  endif()
endforeach()
add_link_options(LINKER:-z,relro LINKER:-z,now)

# Fortified functions need optimisation (glibc warns without it) and hide faults from the
# sanitizers; flags that choose a level of their own (dpkg-buildflags) keep it.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _qtc_type)
set(_qtc_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_qtc_type}}")
set(_qtc_optimised OFF)
string(REGEX MATCHALL "(^| )-O[^ ]*" _qtc_levels "${_qtc_flags}")
if(_qtc_levels)
  list(GET _qtc_levels -1 _qtc_level)
  string(STRIP "${_qtc_level}" _qtc_level)
  if(NOT _qtc_level STREQUAL "-O0")
    set(_qtc_optimised ON)
  endif()
endif()
if(_qtc_optimised AND NOT QTC_SANITIZE_THREAD AND NOT QTC_SANITIZE_ADDRESS
   AND NOT _qtc_flags MATCHES "_FORTIFY_SOURCE")
  # Undefined first: some compilers predefine it, and a second definition is a warning.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()

# Only the libraries a program calls become its dependencies: a program that holds no sleep
# off does not pull in libsystemd because the platform library can.
add_link_options(LINKER:--as-needed)

# The same binaries from the same sources in any folder: the folders' names out of the
# debug information (and so out of the build ID). Off by default, so that a debugger finds
# the sources of a developer's build; the package build turns it on.
option(QTC_REPRODUCIBLE "Map the source and build folders out of the binaries" OFF)
if(QTC_REPRODUCIBLE)
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
endif()
