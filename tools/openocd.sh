# What tools/flash, tools/debug and tools/with-openocd share about OpenOCD on the evaluation board: the
# board file, the rule that tells from OpenOCD's log that no debug probe is there and the one line that
# says so, and a gdb server started in the background. Sourced, not run: `. "$root/tools/openocd.sh"`
# (the caller sets $root, the checkout's top).

# The board file Debian's openocd ships for the TM4C123GH6PM evaluation board (its on-board probe).
openocd_board=board/ti_ek-tm4c123gxl.cfg

# openocd_ensure: openocd installed (tools/install-deps board installs it when missing); status 1 when not.
openocd_ensure() {
  command -v openocd >/dev/null 2>&1 || "$root/tools/install-deps" board
}

# openocd_no_probe LOG: status 0 when OpenOCD's LOG says it found no debug probe to open.
openocd_no_probe() {
  grep -q -e 'open failed' -e 'unable to open' -e 'No device found' -e 'LIBUSB_ERROR' "$1" 2>/dev/null
}

# openocd_failure LOG STATUS: the one line for an OpenOCD that ended with STATUS.
openocd_failure() {
  if openocd_no_probe "$1"; then
    echo "no debug probe found: connect the board's DEBUG USB port (power switch on DEBUG) and try again"
  else
    echo "openocd failed (exit $2): $(grep -m1 -e '^Error' "$1" 2>/dev/null || tail -n1 "$1" 2>/dev/null)"
  fi
}

# openocd_serve PORT LOG [OPENOCD ARG...]: OpenOCD in the background with the board file, its gdb port
# PORT and then the further arguments (-c COMMAND ...), all its output in LOG. Waits (at most 10 s) until
# the gdb port listens: status 0 with $openocd_pid set; otherwise OpenOCD is gone, $openocd_pid empty and
# $openocd_why holds the one line saying why.
openocd_serve() {
  _port=$1 _log=$2
  shift 2
  openocd -f "$openocd_board" -c "gdb_port $_port" "$@" >"$_log" 2>&1 &
  openocd_pid=$!
  _i=0
  until grep -q "Listening on port $_port for gdb connections" "$_log" 2>/dev/null; do
    if ! kill -0 "$openocd_pid" 2>/dev/null; then
      wait "$openocd_pid"
      openocd_why=$(openocd_failure "$_log" $?)
      openocd_pid=
      return 1
    fi
    if [ $_i -ge 100 ]; then
      openocd_stop
      openocd_why="openocd did not open gdb port $_port within 10 s; its log: $_log"
      return 1
    fi
    sleep 0.1
    _i=$((_i + 1))
  done
  return 0
}

# openocd_stop: the OpenOCD openocd_serve started ended (SIGTERM), if it runs.
openocd_stop() {
  if [ -n "${openocd_pid-}" ]; then
    kill "$openocd_pid" 2>/dev/null
    wait "$openocd_pid" 2>/dev/null
    openocd_pid=
  fi
}
