# Sourced: a private wine prefix inside the cross build tree, no display, no
# debug noise, and a persistent server started outside ctest's pipes (wine's
# service processes would otherwise keep ctest's output pipe open).
export WINEPREFIX="${WINEPREFIX:-$VEXA_ROOT/build-win/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
vexa_wine_start() {
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine wineboot </dev/null >/dev/null 2>&1 || true
}
vexa_wine_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}
