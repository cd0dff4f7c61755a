# The hardening every binary of this project is built with, in one place:
# the flags Debian builds its daemons with. Included from the top
# CMakeLists.txt before any target, so the core, the tools, the SDK library,
# the test plugins, the examples and the benchmarks all get them.
# tools/check-hardening.sh checks the results in the built and installed
# binaries. The same flags are offered to plugins built outside this tree:
# the interface target dvrhardening (dvrcore::hardening in the installed
# CMake package) and the pkg-config package dvrcore-hardening.
include(CheckPIESupported)
check_pie_supported()  # executables link with -pie, not only compile with -fPIE

set(DVR_HARDENING_COMPILE_OPTIONS
  -fstack-protector-strong
  -fstack-clash-protection
  -Wformat -Werror=format-security)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86|i.86|AMD64")
  # On i386 as on x86_64 GCC 12 marks every object IBT and SHSTK. The linked
  # binaries carry no such note on Debian 12, whose C library start files
  # lack it; the marking still holds for the objects and the SDK archive.
  list(APPEND DVR_HARDENING_COMPILE_OPTIONS -fcf-protection)
endif()
set(DVR_HARDENING_LINK_OPTIONS -Wl,-z,relro -Wl,-z,now)
add_compile_options(${DVR_HARDENING_COMPILE_OPTIONS})
add_link_options(${DVR_HARDENING_LINK_OPTIONS})

add_library(dvrhardening INTERFACE)
add_library(dvrcore::hardening ALIAS dvrhardening)
set_target_properties(dvrhardening PROPERTIES EXPORT_NAME hardening)
target_compile_options(dvrhardening INTERFACE ${DVR_HARDENING_COMPILE_OPTIONS})
target_link_options(dvrhardening INTERFACE ${DVR_HARDENING_LINK_OPTIONS})
# Fortified calls need optimisation, and the sanitizers intercept the plain C
# library calls, not all of their checked variants, so those builds leave
# it out. The -U keeps a compiler that predefines a level from warning.
# A plugin's project gets them in every configuration but Debug and none
# (no configuration means no optimisation, where the C library would warn).
if(NOT DVR_SANITIZE AND NOT DVR_FUZZ)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  set(DVR_OPTIMISED_CONFIG "$<AND:$<BOOL:$<CONFIG>>,$<NOT:$<CONFIG:Debug>>>")
  target_compile_options(dvrhardening INTERFACE
    $<${DVR_OPTIMISED_CONFIG}:-U_FORTIFY_SOURCE> $<${DVR_OPTIMISED_CONFIG}:-D_FORTIFY_SOURCE=2>)
  set(DVR_PC_FORTIFY "-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2")
endif()
# For dvrcore-hardening.pc.
string(REPLACE ";" " " DVR_PC_HARDENING_CFLAGS "${DVR_HARDENING_COMPILE_OPTIONS} ${DVR_PC_FORTIFY}")
string(REPLACE ";" " " DVR_PC_HARDENING_LIBS "${DVR_HARDENING_LINK_OPTIONS}")
