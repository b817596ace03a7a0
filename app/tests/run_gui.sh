#!/usr/bin/env bash
# Runs a GUI test program on a virtual X display (xvfb-run picks a free one) with openbox managing
# its windows, so that size hints, placement and focus behave as on a desktop.
#   run_gui.sh PROGRAM [ARGS...]
set -euo pipefail

if [ "${1:-}" != "--on-display" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp" "$0" --on-display "$@"
fi
shift

# No accessibility bus and no desktop session here; the toolkit need not look for them.
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null || true; wait "$wm" 2>/dev/null || true' EXIT

# The window manager is ready once it has claimed the screen (it names itself on the root window).
deadline=$((SECONDS + 30))
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
  if ! kill -0 "$wm" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "run_gui.sh: openbox did not start" >&2
    exit 1
  fi
  sleep 0.05
done

set +e
"$@"
status=$?
exit "$status"
