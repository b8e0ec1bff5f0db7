#!/usr/bin/env bash
# The DLLs a Windows executable imports must all be ones that every Windows
# edition since 10 carries, N and Server editions included (no Media
# Foundation, no redistributable runtime): a missing one stops the program
# before its first line, even for --help.
#
#     windows_imports.sh OBJDUMP PROGRAM.exe...
set -euo pipefail
objdump=$1
shift
# Lower case; the loader matches names without regard to case.
allowed=(advapi32.dll gdi32.dll imm32.dll iphlpapi.dll kernel32.dll msvcrt.dll ole32.dll opengl32.dll shell32.dll
         user32.dll winmm.dll ws2_32.dll)
allowed_words=" ${allowed[*]} "
status=0
for exe in "$@"; do
  names=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r' | tr 'A-Z' 'a-z' | sort -u)
  if [ -z "$names" ]; then
    echo "$exe: no import table found" >&2
    status=1
    continue
  fi
  echo "$(basename "$exe") imports: $(echo $names)"
  for dll in $names; do
    case "$allowed_words" in
      *" $dll "*) ;;
      *) echo "$(basename "$exe") imports $dll, which is not on the allowed list" >&2; status=1 ;;
    esac
  done
done
exit $status
