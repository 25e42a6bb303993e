#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGUMENTS...]: runs a Windows program under Wine in PREFIX,
# which is made on first use (once, even when several tests start at the same moment).
set -eu
prefix=$1
shift
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
if [ ! -f "$prefix.ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" sh -c '[ -f "$WINEPREFIX.ready" ] ||
    { "$1" wineboot -i >/dev/null 2>&1 && touch "$WINEPREFIX.ready"; }' sh "$wine"
fi
exec "$wine" "$@"
