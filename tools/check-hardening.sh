#!/usr/bin/env bash
# Reads the binaries of a build, and of that build installed into a scratch
# prefix, and fails when one lacks a hardening property:
#   full RELRO (a GNU_RELRO segment and BIND_NOW), position-independent
#   executables, the stack protector, fortified calls wherever the binary
#   makes a call that has a fortified variant, the x86 IBT/SHSTK notes where
#   this toolchain puts them into its output, and a run path without empty
#   or relative entries (the dynamic loader takes those as the working
#   directory, or relative to it).
# First it checks itself: a probe built without any hardening must fail
# every check, or the checks could not catch a regression.
#   tools/check-hardening.sh <build-dir>
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:?usage: tools/check-hardening.sh <build-dir>}")
cache="$build/CMakeCache.txt"
[ -f "$cache" ] || { echo "check-hardening: no CMake build in $build" >&2; exit 2; }
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$cache"; }
# The compiler as CMake found it (a toolchain file may set it outside the cache).
cc=$(sed -n 's/^set(CMAKE_C_COMPILER "\(.*\)")$/\1/p' "$build"/CMakeFiles/*/CMakeCCompiler.cmake | head -1)
read -r -a cflags <<<"$(cache_value CMAKE_C_FLAGS)"
scratch="$build/hardening-check"
rm -rf "$scratch" && mkdir -p "$scratch"

# Functions of the C library that have a fortified __*_chk variant: the
# lines of the list that are names, as the inspector's build takes them.
fortifiable="^($(grep -E '^[A-Za-z_][A-Za-z_0-9]*$' tools/fortifiable.txt | paste -sd'|'))\$"
[ "$fortifiable" != '^()$' ] || { echo "check-hardening: tools/fortifiable.txt lists no function" >&2; exit 2; }

cet_in_binaries=0
cet_in_objects=0
case $("$cc" "${cflags[@]}" -E -dM - </dev/null | grep -Eo '__(x86_64|i386)__' | head -1) in
  __x86_64__|__i386__)
    printf 'int main(void) { return 0; }\n' >"$scratch/probe.c"
    "$cc" "${cflags[@]}" -O2 -fcf-protection -c "$scratch/probe.c" -o "$scratch/probe.o"
    "$cc" "${cflags[@]}" "$scratch/probe.o" -o "$scratch/probe"
    readelf -nW "$scratch/probe.o" | grep -q 'x86 feature: IBT, SHSTK' && cet_in_objects=1
    readelf -nW "$scratch/probe" | grep -q 'x86 feature: IBT, SHSTK' && cet_in_binaries=1 ;;
esac

# Prints one line per property that `file` lacks.
elf_faults() {
  local file=$1 dynamic headers symbols imports entry
  dynamic=$(readelf -dW "$file")
  headers=$(readelf -lW "$file")
  symbols=$(readelf -sW "$file" | awk '{print $8}' | sed 's/@.*//')
  imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" {print $8}' | sed 's/@.*//')
  grep -q GNU_RELRO <<<"$headers" || echo "no RELRO segment"
  grep -Eq 'BIND_NOW|Flags:.* NOW' <<<"$dynamic" || echo "no BIND_NOW (partial RELRO)"
  if grep -q INTERP <<<"$headers"; then
    grep -Eq 'Flags:.* PIE' <<<"$dynamic" || echo "not a position-independent executable"
  fi
  grep -Eqx '__stack_chk_fail(_local)?' <<<"$symbols" || echo "no stack protector"
  if grep -Eq "$fortifiable" <<<"$imports" && ! grep -Eq '^__.*_chk$' <<<"$imports"; then
    echo "fortifiable calls, none fortified"
  fi
  if [ $cet_in_binaries = 1 ] && ! readelf -nW "$file" | grep -q 'x86 feature: IBT, SHSTK'; then
    echo "no IBT/SHSTK note"
  fi
  for entry in $(sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p' <<<"$dynamic" | tr ':' '\n' | sed 's/^$/(empty)/'); do
    case $entry in
      /*|'$ORIGIN'|'$ORIGIN/'*) ;;
      *) echo "run path entry $entry: searched relative to the working directory" ;;
    esac
  done
}

# The archive's objects: what the compiler alone decides.
archive_faults() {
  local archive=$1
  if [ $cet_in_objects = 1 ]; then
    local members notes
    members=$(ar t "$archive" | wc -l)
    notes=$(readelf -nW "$archive" | grep -c 'x86 feature: IBT, SHSTK' || true)
    [ "$notes" = "$members" ] || echo "$notes of $members objects with the IBT/SHSTK note"
  fi
  readelf -sW "$archive" | grep -Eq ' __stack_chk_fail(_local)?$' || echo "no stack protector"
}

failures=0
check() {
  local file=$1 faults
  [ -f "$file" ] || { echo "MISSING  $file"; failures=$((failures + 1)); return; }
  if [[ $file == *.a ]]; then faults=$(archive_faults "$file"); else faults=$(elf_faults "$file"); fi
  if [ -n "$faults" ]; then
    sed "s|^|FAIL     $file: |" <<<"$faults"
    failures=$((failures + 1))
  else
    echo "ok       $file"
  fi
}

# The self-check: a probe without hardening must show every fault.
printf '#include <stdio.h>\n#include <string.h>\nint main(int c, char** v) { char b[64]; strcpy(b, v[0]); printf("%%s\\n", b); return 0; }\n' >"$scratch/bare.c"
"$cc" "${cflags[@]}" -O2 -fno-stack-protector -U_FORTIFY_SOURCE -fcf-protection=none -no-pie -fno-pie \
  -Wl,-z,norelro -Wl,-z,lazy -Wl,-rpath,lib: "$scratch/bare.c" -o "$scratch/bare"
bare=$(elf_faults "$scratch/bare")
for fault in "no RELRO segment" "no BIND_NOW" "not a position-independent" "no stack protector" \
  "fortifiable calls, none fortified" "run path entry lib:" "run path entry (empty):"; do
  grep -qF "$fault" <<<"$bare" || { echo "check-hardening: the unhardened probe passes '$fault'" >&2; exit 2; }
done

echo "=== hardening: $build (IBT/SHSTK notes required in binaries: $cet_in_binaries, in objects: $cet_in_objects)"
cmake --install "$build" --prefix "$scratch/install" >/dev/null
for root in "$build" "$scratch/install"; do
  if [ "$root" = "$build" ]; then
    files=("$build/core" "$build/tools/plugin_inspect" "$build/tools/parent_sim" "$build/libdvrplugin.a"
      "$build"/examples/*.so "$build"/tests/plugins/*.so)
  else
    files=("$root/bin/core" "$root/bin/plugin_inspect" "$root/bin/parent_sim" "$root/lib/libdvrplugin.a"
      "$root"/bin/plugins/*.so)
  fi
  for file in "${files[@]}"; do check "$file"; done
done
if [ $failures -ne 0 ]; then
  echo "check-hardening: $failures binaries lack hardening (see FAIL above)" >&2
  exit 1
fi
echo "all binaries hardened"
