# The hardening every binary of this project is built with, in one place:
# the flags Debian builds its daemons with. Included from the top
# CMakeLists.txt before any target, so the core, the tools, the SDK library,
# the test plugins, the examples and the benchmarks all get them.
# tools/check-hardening.sh checks the results in the built and installed
# binaries.
include(CheckPIESupported)
check_pie_supported()  # executables link with -pie, not only compile with -fPIE

add_compile_options(
  -fstack-protector-strong
  -fstack-clash-protection
  -Wformat -Werror=format-security)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86|i.86|AMD64")
  # On i386 as on x86_64 GCC 12 marks every object IBT and SHSTK. The linked
  # binaries carry no such note on Debian 12, whose C library start files
  # lack it; the marking still holds for the objects and the SDK archive.
  add_compile_options(-fcf-protection)
endif()
# Fortified calls need optimisation, and the sanitizers intercept the plain C
# library calls, not all of their checked variants, so those builds leave
# it out. The -U keeps a compiler that predefines a level from warning.
if(NOT DVR_SANITIZE AND NOT DVR_FUZZ)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
