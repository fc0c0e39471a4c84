#!/bin/sh
# Checks what the built module exports and imports.
#   check_module_exports.sh win32 grainmere.dll
#   check_module_exports.sh posix libgrainmere.so
set -eu
kind=$1
module=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

if [ "$kind" = win32 ]; then
  dump=$(i686-w64-mingw32-objdump -p "$module")
  echo "$dump" | grep -q 'file format pei-i386' || fail "$module is not a PE32 i386 image"
  echo "$dump" | grep -q 'Magic[[:space:]]*010b' || fail "$module is not PE32 (magic 010b)"
  # Names in the export name pointer table.
  names=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
  [ "$names" = "GetProtocolFilter" ] || fail "exports are '$names', not exactly GetProtocolFilter"
  imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  for dll in $imports; do
    case "$dll" in
      kernel32.dll|msvcrt.dll|advapi32.dll|user32.dll|ntdll.dll|ucrtbase.dll|api-ms-win-*) ;;
      *) fail "$module imports $dll, which is not a Windows system DLL" ;;
    esac
  done
  echo "ok: PE32 i386, exports GetProtocolFilter only, imports: $(echo $imports)"
else
  names=$(nm -D --defined-only "$module" | awk '{print $3}' | grep -v '^$' | sort -u)
  [ "$names" = "GetProtocolFilter" ] || fail "dynamic symbols are '$names', not exactly GetProtocolFilter"
  echo "ok: exports GetProtocolFilter only"
fi
