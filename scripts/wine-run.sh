#!/usr/bin/env bash
# Runs a Windows program under Wine, headless and quiet: CTest's emulator for
# the cross build, and a plain launcher otherwise.
#
# All runs share one prefix ($WINEPREFIX, else tamblewick-win/wineprefix in
# the cache), set up once, and one wineserver that outlives each program by
# a minute, so a run costs no Wine start-up. The server starts with its
# standard streams closed (and so do Wine's system processes, see below): one
# that inherited a caller's pipe would hold it open after the caller is done. Nor may it inherit the lock: it would hold
# the lock for as long as it lives and every later run would wait for it.
#
# Wine makes a program's sockets in the wineserver, so they live in the
# server's network namespace, whichever namespace the program runs in: a
# program that must stay inside a namespace runs in a Wine stage
# (tests/e2e/wine_stage.py), which sets WINEPREFIX to a prefix whose server
# it started there.
set -euo pipefail
cache=${TAMBLEWICK_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tamblewick-win}
export WINEPREFIX=${WINEPREFIX:-$cache/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}  # no Mono or Gecko set-up prompts
export LC_ALL=C.UTF-8  # Wine maps file names through the locale: UTF-8 keeps every name
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.tamblewick-win10" ]; then
    "$wineserver" -p60 </dev/null >/dev/null 2>&1 9>&- || true
    "$wine" wineboot -i </dev/null >/dev/null 2>&1 9>&-
    # New prefixes claim Windows 7; the program is made for Windows 10.
    "$wine" winecfg -v win10 </dev/null >/dev/null 2>&1 9>&-
    touch "$WINEPREFIX/.tamblewick-win10"
  elif "$wineserver" -p60 </dev/null >/dev/null 2>&1 9>&-; then
    # A fresh server: its system processes start here, with closed streams,
    # not with the first program, whose output pipe they would inherit and
    # hold open (a caller reading it to the end would wait for them).
    "$wine" wineboot </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$WINEPREFIX.lock"
exec "$wine" "$@"
