# Sourced by bench/run.sh and bench/ab.sh: a private Xvfb display
# (-noreset) with a warm font cache, and the environment the measurements
# expect. Sets $work (a scratch folder) and $xvfb_pid; both go on exit.
work=$(mktemp -d)
xvfb_pid=
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A warm font cache: the measurements are about the program, not fontconfig.
fc-cache >/dev/null 2>&1 || true

# Room for two 1200-pixel windows side by side and a stock text area below
# them (the log measurement).
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 2480x1400x24 3>"$work/display" \
    2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    grep -q . "$work/display" 2>/dev/null && break
    sleep 0.1
done
grep -q . "$work/display" || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
# The log measurement reports the server's CPU time beside the program's.
export DUDIRID_BENCH_XVFB_PID=$xvfb_pid

# No desktop name (the start-up part sets one on purpose for one variant),
# no offscreen platform, a UTF-8 locale.
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION QT_QPA_PLATFORM WAYLAND_DISPLAY
export LANG=C.UTF-8 LC_ALL=C.UTF-8
