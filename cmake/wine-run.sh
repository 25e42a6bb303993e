#!/bin/sh
# wine-run.sh PREFIX PROGRAM [ARGUMENTS...]: runs a Windows program under Wine in PREFIX,
# which is made on first use (once, even when several tests start at the same moment).
set -eu
prefix=$1
shift
wine=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
# Wine maps the Unix command line and file names through the locale's character set: without a
# UTF-8 locale (a bare machine has none) a non-ASCII path does not reach the program.
export LC_ALL=C.UTF-8
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$prefix.ready" ]; then
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
  touch "$prefix.ready"
fi
# Wine's background services (services.exe, winedevice.exe and others) start with the first
# program of a server and keep that program's standard streams: a test's output pipe would stay
# open until they end. So when this call starts the server, they start here, on /dev/null. The
# server stays up 30 s after its last program, so that a whole test run starts it once.
if "$wineserver" -p30 2>/dev/null; then
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
fi
flock -u 9
exec 9>&-
exec "$wine" "$@"
