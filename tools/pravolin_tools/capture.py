"""One capture from the firmware, written with its true time axis.

Usage: tools/capture [-d PORT] [-o FILE]... [--format sr|vcd|csv] [--interval T | --debug HOST:PORT] [--wait S]

PORT is the simulator's pty (default build/pravolin.pty, what `make run` links) or a real serial
port such as /dev/ttyACM0. The capture is sigrok-cli's own: it scans, takes exactly 16384 samples
(the firmware's fixed count) and saves them as a sigrok session; the session's sample rate is then
set to the true sampling interval T (tools/retime; by default the simulated board's, from the
image's timing, build/firmware/pravolin.timing) and sigrok-cli's output modules write VCD or CSV from it. Decoders
then take nominal baud rates: sigrok-cli -i capture.sr -P uart:rx=0:baudrate=1000000.

With --debug HOST:PORT (OpenOCD's gdb port on a board, the simulator's --gdb) T is the firmware's own
measure of this capture: its `capture_cycles`, read after the capture by
build/host/bridge/pravolin-capture-cycles (the bridge's reader and bounds, run by its argument
vector; PRAVOLIN_CAPTURE_CYCLES another path), over 16384 cycles of 12.5 ns. The port is tried before
anything is sent to the board, and a value outside the bounds the image's capture loop allows is
refused with nothing written.

One program per port: the run holds the port's advisory lock (flock, as pravolin-bridge does) from
before anything is read or sent until it ends, sigrok-cli's use included; a port another program
holds is refused in one line naming it, root included, and left to it untouched.

Checked before anything is sent: the port exists and is a terminal, no earlier run left the board
busy, and nothing is waiting in it (the rest of an earlier stream or a board's greeting would be
taken as the reply to the scan). sigrok-cli sends its commands only after the previous reply is in
and nothing during the capture, so no UART interrupt falls into the capture window and every
sampling interval is the capture loop's own.

Limits: the samples must start within S seconds (--wait, default 40) and all arrive within 5 s of
the first (they take 1.4 s at 115200 baud). Every output appears only once complete. Exit status: 0
written, 1 a failure (one line on stderr), 2 bad usage; SIGINT, SIGTERM and SIGHUP stop it with one
line, sigrok-cli and the temporary files gone, and end it by that signal (shell status 130, 143, 129).
A run that leaves the board in a capture (given up waiting, or stopped) leaves a note of how long it
stays busy, in $XDG_RUNTIME_DIR (or the temporary folder); the next run on that port reads it.
"""
import argparse
import contextlib
import errno
import fcntl
import hashlib
import json
import math
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time

from . import checkout, clitool, retime
from .clitool import Failure

ME = "capture"
SAMPLES = 16384
DEFAULT_PORT = os.path.join("build", "pravolin.pty")
FORMATS = {".sr": "sr", ".vcd": "vcd", ".csv": "csv"}
STREAM_SECONDS = SAMPLES * 10 / 115200   # 16384 bytes at 115200 8N1: 1.42 s
STREAM_LIMIT = 5.0                       # all samples within this long of the first
TIMEOUT_SECONDS = 27                     # the firmware's own wait for a change, about
BUSY_MARGIN = 1.0                        # added to the time a board left in a capture stays busy
STALE_LISTEN = 0.15                      # how long the port must stay silent before the scan
STALE_QUIET = 0.3                        # drained once nothing came for this long ...
STALE_DRAIN_MAX = 5.0                    # ... or after this long in all
SCAN_LIMIT = 20                          # seconds for sigrok-cli's scan
CONVERT_LIMIT = 60                       # seconds for sigrok-cli to write one output
WAIT_RANGE = (0.1, 3600.0)               # what --wait accepts
CYCLES_LIMIT = 90                        # seconds for pravolin-capture-cycles (loop-cycles may run first)

SIGNALS = clitool.Signals()   # the stop signals, installed by launch()


def say(text):
    clitool.say(ME, text)


def default_port():
    """build/pravolin.pty of this checkout, relative when we run from its top."""
    if os.path.realpath(os.getcwd()) == os.path.realpath(checkout.ROOT):
        return DEFAULT_PORT
    return checkout.path(DEFAULT_PORT)


def resolve_port(port):
    """The character device behind `port` (a symlink such as the simulator's --link is followed)."""
    device = os.path.realpath(port)
    try:
        st = os.stat(device)
    except FileNotFoundError:
        hint = "start the simulated board with `make run`" if port.endswith(".pty") else "is the board plugged in?"
        raise Failure(f"no device: {port} does not exist ({hint})")
    except OSError as err:
        raise Failure(f"no device: {port}: {err.strerror}")
    if not stat.S_ISCHR(st.st_mode):
        raise Failure(f"no device: {port} is not a serial port")
    return device


def lock_holder(st):
    """The process holding a flock on the file `st` describes, as "NAME (pid P)" from /proc/locks and
    /proc/P/comm; None when none is listed."""
    try:
        with open("/proc/locks") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        # "1: FLOCK  ADVISORY  WRITE 1234 00:1e:3 0 EOF"; a waiter's line has "->" after the number.
        fields = line.split()
        if len(fields) < 6 or fields[1] != "FLOCK":
            continue
        try:
            pid = int(fields[4])
            major, minor, inode = fields[5].split(":")
            found = (int(major, 16), int(minor, 16), int(inode)) == (os.major(st.st_dev), os.minor(st.st_dev),
                                                                   st.st_ino)
        except ValueError:
            continue
        if found and pid > 0:
            try:
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                name = ""
            return f"{name or 'a process'} (pid {pid})"
    return None


def in_use(port, holder):
    return Failure(f"{port} is in use by {holder or 'another program'}; one program per port")


def lock_port(port, device):
    """A descriptor of `device` that holds its advisory lock (flock) until it is closed: Failure naming
    the holder when another program has it (the open fails with EBUSY where the holder's TIOCEXCL binds)."""
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as err:
        holder = lock_holder(os.stat(device)) if err.errno == errno.EBUSY else None
        if holder:
            raise in_use(port, holder)
        raise Failure(f"no device: cannot open {port}: {err.strerror}")
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = lock_holder(os.fstat(fd))
        os.close(fd)
        raise in_use(port, holder)
    except OSError as err:
        os.close(fd)
        raise Failure(f"no device: cannot lock {port}: {err.strerror}")
    return fd


class BusyNote:
    """A board left in a capture (its wait for a change, then its stream): how long it stays busy.

    Kept as a small file named for the device, in $XDG_RUNTIME_DIR or the temporary folder; it holds
    the device node's identity, so a new pty that reuses a number is not taken for the old one.
    """

    def __init__(self, device, signals):
        self.signals = signals
        st = os.stat(device)
        self.identity = {"device": device, "rdev": st.st_rdev, "ctime_ns": st.st_ctime_ns}
        runtime = os.environ.get("XDG_RUNTIME_DIR")
        folder = runtime if runtime and os.path.isdir(runtime) else tempfile.gettempdir()
        digest = hashlib.sha256(f"{device}:{st.st_rdev}".encode("utf-8", "surrogateescape")).hexdigest()[:16]
        self.path = os.path.join(folder, f"pravolin-capture.{os.getuid()}.{digest}.busy")

    def seconds_left(self):
        """Seconds the board stays busy, or None; a note that has run out or is another node's goes."""
        try:
            with clitool.open_regular(self.path) as f:
                note = json.loads(f.read(4096))
            left = float(note["until"]) - time.time()
            if {k: note.get(k) for k in self.identity} == self.identity and 0 < left < 3600:
                return left
        except (Failure, OSError, ValueError, TypeError, KeyError, AttributeError):
            if not os.path.lexists(self.path):
                return None
        self.clear()
        return None

    def leave(self, seconds):
        """Note that the board stays busy for `seconds` from now (best effort: a failure is no error).
        Written beside the note and renamed over it: a symlink put at its name is replaced, never followed."""
        note = json.dumps(dict(self.identity, until=time.time() + seconds))
        temp = None
        try:
            with self.signals.held():
                fd, temp = tempfile.mkstemp(prefix=".pravolin-capture.", dir=os.path.dirname(self.path))
            with os.fdopen(fd, "w") as f:
                f.write(note)
            os.replace(temp, self.path)
            temp = None
        except OSError:
            pass
        finally:
            if temp is not None:
                with contextlib.suppress(OSError):
                    os.unlink(temp)

    def clear(self):
        with contextlib.suppress(OSError):
            if os.path.isfile(self.path) and not os.path.islink(self.path):
                os.unlink(self.path)


def busy_failure(port, left):
    return Failure(f"busy: the board on {port} is still in the capture an earlier run left (it waits up to about "
                   f"{TIMEOUT_SECONDS} s for a change, then sends its {SAMPLES} samples); run tools/capture again in "
                   f"{math.ceil(left)} s")


def drain(port, device):
    """Read away what waits in the port: (bytes read, whether more were still coming at the end)."""
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as err:
        raise Failure(f"no device: cannot open {port}: {err.strerror}")
    try:
        if not os.isatty(fd):
            raise Failure(f"no device: {port} is not a serial port")
        try:
            attrs = termios.tcgetattr(fd)
            # Raw 8N1 at 115200, the firmware's line; no echo of what is read.
            attrs[0] = 0
            attrs[1] = 0
            attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
            attrs[3] = 0
            attrs[4] = attrs[5] = termios.B115200
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
        except termios.error:
            pass  # the scan will say what is wrong with the port
        count = 0
        start = last = time.monotonic()
        limit = STALE_LISTEN
        while True:
            now = time.monotonic()
            if now - last >= limit or now - start >= STALE_DRAIN_MAX:
                break
            ready, _, _ = select.select([fd], [], [], limit - (now - last))
            if not ready:
                continue
            try:
                data = os.read(fd, 4096)
            except BlockingIOError:
                continue
            except OSError:
                break
            if data:
                count += len(data)
                last = time.monotonic()
                limit = STALE_QUIET
    finally:
        os.close(fd)
    return count, count > 0 and time.monotonic() - last < STALE_QUIET


def check_no_stale_bytes(port, device):
    """Fail when bytes wait in the port before anything is sent; they are read away first."""
    count, coming = drain(port, device)
    if count:
        still = " and more are still coming" if coming else ""
        raise Failure(f"stale bytes: {count} bytes were waiting in {port}{still} (the rest of an earlier "
                      f"capture, or the board's greeting); they are read away now, run tools/capture again")


def client(device):
    """The command that starts sigrok-cli on `device`: a pty needs clients/with-pty-client."""
    if shutil.which("sigrok-cli") is None:
        # As `make` does for its own needs: a fresh machine gets the client from Debian's packages.
        subprocess.run([checkout.path("tools", "install-deps"), "interop"])
        if shutil.which("sigrok-cli") is None:
            raise Failure("sigrok-cli is not installed and could not be installed (tools/install-deps interop)")
    if device.startswith("/dev/pts/"):
        return [checkout.path("clients", "with-pty-client"), "sigrok-cli"]
    return ["sigrok-cli"]


def invalid_reply(text):
    """The identify reply sigrok-cli rejected, from its message; None when it said something else."""
    if "Invalid reply" not in text:
        return None
    got = re.search(r"got '(.*)'\)", text)
    return got.group(1) if got else ""


def sigrok_failure(port, text):
    """The failure line for what sigrok-cli printed when it gave up."""
    got = invalid_reply(text)
    if got is not None:
        return Failure(f"stale bytes: the scan's reply was '{got}' instead of '1ALS': bytes of an earlier run were "
                       f"in {port}; wait 2 s and run tools/capture again")
    if "No devices found" in text or not text.strip():
        return Failure(f"no device: nothing on {port} answered the SUMP identify command "
                       "(is the firmware running? a board after flashing needs a reset)")
    return Failure(f"sigrok-cli failed: {text.strip().splitlines()[-1]}")


def scan_once(device, command, children):
    """sigrok-cli's scan: (the device line it printed or None, what it said)."""
    result = children.run(command + ["-d", f"ols:conn={device}", "--scan"], SCAN_LIMIT)
    if result is None:
        return None, None
    _, out, err = result
    for line in out.splitlines():
        if line.startswith("ols - "):
            return line, ""
    return None, err + out


def scan(port, device, command, children):
    """The device line of sigrok-cli's scan; Failure when nothing, or something unknown, answers.

    A rejected identify reply is either bytes of an earlier run or a device of another kind: once the
    port is quiet again a second scan tells them apart (another device gives the same reply again)."""
    line, said = scan_once(device, command, children)
    if said is None:
        raise Failure(f"no device: the scan of {port} did not end within {SCAN_LIMIT} s")
    got = invalid_reply(said)
    if line is None and got is not None:
        count, _ = drain(port, device)
        if count == 0:
            line, said = scan_once(device, command, children)
            if said is not None and invalid_reply(said) == got:
                raise Failure(f"unknown device: {port} answers the SUMP identify command with '{got}', not "
                              "'1ALS': not an analyser this tool knows")
    if line is None:
        raise sigrok_failure(port, said or "")
    return line


def io_calls(pid):
    """Read calls the process has made so far, from /proc; None when unknown."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("syscr:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Progress:
    """The waiting line, then the stream's progress; rewritten in place on a terminal."""

    def __init__(self):
        self.tty = sys.stderr.isatty()
        self.shown = ""
        self.stream_from = None

    def show(self, text, final=False):
        if text == self.shown and not final:
            return
        if self.tty:
            clitool.write_err(f"\r\033[K{ME}: {clitool.printable(text)}" + ("\n" if final else ""))
        elif final or self.shown.split(" (")[0].split(":")[0] != text.split(" (")[0].split(":")[0]:
            say(text)
        self.shown = text

    def clear(self):
        if self.tty and self.shown:
            clitool.write_err("\r\033[K")
            self.shown = ""

    def waiting(self, seconds):
        text = f"waiting for a change on any input, at most about {TIMEOUT_SECONDS} s"
        self.show(f"{text} ({seconds:.0f} s)" if self.tty else text)

    def streaming(self, now):
        if self.stream_from is None:
            self.stream_from = now
        if not self.tty:
            self.show(f"receiving the {SAMPLES} samples ({STREAM_SECONDS:.1f} s at 115200 baud)")
            return
        done = min(1.0, (now - self.stream_from) / STREAM_SECONDS)
        self.show(f"receiving the {SAMPLES} samples: about {done * 100:3.0f} %")


def acquire(port, device, command, raw_path, wait_limit, children, note):
    """sigrok-cli's capture of 16384 samples into `raw_path` (its own rate), with progress.

    On any way out but the end of the stream, sigrok-cli is killed and, unless the stream was too
    slow to say, `note` records how long the board stays busy with the capture."""
    argv = command + ["-d", f"ols:conn={device}", "--config", "samplerate=10m", "--samples", str(SAMPLES),
                      "-O", "srzip", "-o", raw_path]
    progress = Progress()
    with tempfile.TemporaryFile() as err:
        proc = children.start(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        start = time.monotonic()
        calls = io_calls(proc.pid)
        ended, leave_note = False, True
        try:
            while children.running(proc):
                time.sleep(0.05)
                now = time.monotonic()
                before, calls = calls, io_calls(proc.pid)
                # While it waits, sigrok-cli makes one read call about every 100 ms; the stream takes
                # two for every byte.
                busy = before is not None and calls is not None and calls - before > 40 and now - start > 0.1
                if busy or progress.stream_from is not None:
                    progress.streaming(now)
                    if now - progress.stream_from > STREAM_LIMIT:
                        leave_note = False
                        raise Failure(f"slow stream: the {SAMPLES} samples did not all arrive within {STREAM_LIMIT:g} s "
                                      f"of the first (at 115200 baud they take {STREAM_SECONDS:.1f} s): the line or "
                                      f"the board stalls; nothing written")
                else:
                    progress.waiting(now - start)
                    if now - start > wait_limit:
                        raise Failure(f"no samples within {wait_limit:g} s: the firmware on {port} did not start "
                                      f"sending; it sends them once its wait for a change ends")
            ended = True
        finally:
            if not ended:
                with children.signals.held():
                    children.end(proc)
                    progress.clear()
                    if leave_note:
                        if progress.stream_from is None:
                            until = start + TIMEOUT_SECONDS + STREAM_SECONDS
                        else:
                            until = progress.stream_from + STREAM_SECONDS
                        note.leave(until + BUSY_MARGIN - time.monotonic())
        children.end(proc)
        if proc.returncode != 0:
            progress.clear()
            err.seek(0)
            raise sigrok_failure(port, clitool.decoded(err.read(1 << 16)))
        if progress.stream_from is not None:
            progress.show(f"receiving the {SAMPLES} samples: done", final=True)
        else:
            progress.clear()


def write_outputs(retimed, outputs, children):
    """Copy or convert the retimed session into every requested output; put them in place together."""
    with contextlib.ExitStack() as stack:
        for out, fmt in outputs:
            stack.enter_context(out)
            if fmt == "sr":
                shutil.copyfile(retimed, out.temp)
                continue
            result = children.run(["sigrok-cli", "-i", retimed, "-O", fmt, "-o", out.temp], CONVERT_LIMIT)
            if result is None:
                raise Failure(f"sigrok-cli could not write {out.path} as {fmt} within {CONVERT_LIMIT} s")
            if result[0] != 0:
                last = (result[2].strip().splitlines() or ["no message"])[-1]
                raise Failure(f"sigrok-cli could not write {out.path} as {fmt}: {last}")
        with children.signals.held():
            for out, _ in outputs:
                out.commit()


def capture_cycles_path():
    """The bridge's reader of capture_cycles, built with the bridge."""
    return os.environ.get("PRAVOLIN_CAPTURE_CYCLES") or checkout.path("build", "host", "bridge",
                                                                       "pravolin-capture-cycles")


def read_capture_cycles(endpoint, children, check=False):
    """capture_cycles and the interval it gives in seconds (None with `check`, for 0), read through the
    GDB remote port `endpoint` by pravolin-capture-cycles; with `check` only whether the port answers.
    Failure with the reader's own line."""
    tool = capture_cycles_path()
    if not os.access(tool, os.X_OK):
        raise Failure(f"--debug: {tool} is not built (run `make host`)")
    argv = [tool, "--debug", endpoint] + (["--check"] if check else [])
    result = children.run(argv, CYCLES_LIMIT)
    if result is None:
        raise Failure(f"--debug {endpoint}: {os.path.basename(tool)} did not finish within {CYCLES_LIMIT} s")
    status, out, err = result
    if status != 0:
        said = (err.strip().splitlines() or [f"exit status {status}"])[-1]
        raise Failure(said.removeprefix("pravolin-capture-cycles: "))
    try:
        got = json.loads(out)
        cycles, ps = got["capture_cycles"], got["interval_ps"]
        if not isinstance(cycles, int) or not (ps is None or isinstance(ps, (int, float)) and ps > 0):
            raise ValueError(out)
    except (ValueError, TypeError, KeyError):
        raise Failure(f"--debug {endpoint}: {os.path.basename(tool)} printed {out.strip()[:80]!r}, not its JSON")
    if ps is None and not check:
        raise Failure(f"--debug {endpoint}: capture_cycles {cycles} gives no interval")
    return cycles, None if ps is None else ps / 1e12


def wait_seconds(text):
    """--wait's value: seconds within WAIT_RANGE (argparse's ArgumentTypeError, its message the range)."""
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not WAIT_RANGE[0] <= seconds <= WAIT_RANGE[1]:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds from {WAIT_RANGE[0]:g} to "
                                         f"{WAIT_RANGE[1]:g}")
    return seconds


class Run:
    """One run once its command line is read: what it starts and leaves, cleaned up by close()."""

    def __init__(self, port, outputs, interval, wait, debug=None):
        self.port = port
        self.outputs = outputs
        self.interval = interval
        self.wait = wait
        self.debug = debug       # the GDB remote port capture_cycles is read through, or None
        self.measured = None     # then the capture_cycles that gave the interval
        self.children = clitool.Children(SIGNALS)
        self.note = None   # the port's busy note, once the device is known
        self.tmp = None    # the temporary folder, once made
        self.lock = None   # the descriptor holding the port's lock, once taken

    def capture(self):
        """Scan, capture, retime and write: the rate written, in Hz."""
        targets = [(clitool.Output(path, SIGNALS), fmt) for path, fmt in self.outputs]
        device = resolve_port(self.port)
        with SIGNALS.held():
            self.lock = lock_port(self.port, device)
        self.note = BusyNote(device, SIGNALS)
        left = self.note.seconds_left()
        if left is not None:
            raise busy_failure(self.port, left)
        command = client(device)
        if self.debug:
            read_capture_cycles(self.debug, self.children, check=True)
        check_no_stale_bytes(self.port, device)
        say(f"found {scan(self.port, device, command, self.children)}")
        with SIGNALS.held():
            self.tmp = tempfile.mkdtemp(prefix="pravolin-capture.")
        raw = os.path.join(self.tmp, "raw.sr")
        acquire(self.port, device, command, raw, self.wait, self.children, self.note)
        try:
            got = retime.sample_count(raw) if os.path.exists(raw) else 0
        except Failure as err:
            raise Failure(f"sigrok-cli wrote no readable session: {err}")
        if got != SAMPLES:
            raise Failure(f"short stream: {got} of {SAMPLES} samples arrived (sigrok ends a capture at a pause over "
                          "100 ms in the stream: a loaded machine or a stalled simulator); nothing written")
        if self.debug:
            try:
                self.measured, self.interval = read_capture_cycles(self.debug, self.children)
            except Failure as err:
                raise Failure(f"{err}; nothing written")
        retimed = os.path.join(self.tmp, "true.sr")
        hz = retime.retime(raw, retimed, self.interval, SIGNALS)
        write_outputs(retimed, targets, self.children)
        return hz

    def close(self):
        """Kill what is still running, remove the temporary folder, give the port up."""
        with SIGNALS.held():
            self.children.end_all()
            if self.tmp is not None:
                shutil.rmtree(self.tmp, ignore_errors=True)
            if self.lock is not None:
                os.close(self.lock)
                self.lock = None

    def busy_for(self):
        """Seconds the board stays busy with a capture this run left, or None."""
        return self.note.seconds_left() if self.note else None


def main():
    # The name another program's refusal gives this one as the port's holder (not "python3").
    with contextlib.suppress(OSError):
        with open("/proc/self/comm", "w") as comm:
            comm.write(ME)
    parser = clitool.Parser(prog="tools/capture", description=__doc__.splitlines()[0],
                            epilog="Example: tools/capture -o build/cap.sr -o build/cap.vcd")
    parser.add_argument("-d", "--port", help=f"serial port or pty (default {DEFAULT_PORT})")
    parser.add_argument("-o", "--output", action="append", metavar="FILE",
                        help="where to write; the format follows .sr, .vcd or .csv (repeatable; default capture.sr)")
    parser.add_argument("--format", choices=sorted(set(FORMATS.values())),
                        help="the format of a single output whose name has another ending")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--interval", help="the true sampling interval (default: the simulated board's, from "
                                          "the image's timing, build/firmware/pravolin.timing)")
    which.add_argument("--debug", metavar="HOST:PORT",
                       help="a GDB remote port (OpenOCD's on a board, the simulator's --gdb): the interval is then "
                            "the firmware's own, capture_cycles / 16384 cycles of 12.5 ns")
    parser.add_argument("--wait", type=wait_seconds, default=40.0, metavar="S",
                        help=f"give up when no sample came within S seconds ({WAIT_RANGE[0]:g} to {WAIT_RANGE[1]:g}, "
                             "default 40)")
    args = parser.parse_args()

    outputs = []
    for path in args.output or ["capture.sr"]:
        fmt = FORMATS.get(os.path.splitext(path)[1].lower())
        if args.format and len(args.output or []) <= 1:
            fmt = args.format
        if fmt is None:
            parser.error(f"{path}: name it .sr, .vcd or .csv, or give --format")
        outputs.append((path, fmt))
    port = args.port or default_port()
    interval = None
    if args.interval:
        try:
            interval = retime.parse_interval(args.interval)
        except Failure as err:
            parser.error(str(err))

    if args.debug is not None and not args.debug.strip():
        parser.error("--debug: give HOST:PORT, e.g. 127.0.0.1:3333")

    run = Run(port, outputs, interval, args.wait, args.debug)
    try:
        try:
            if run.interval is None and run.debug is None:
                run.interval = retime.default_interval(run.children)
            hz = run.capture()
            if run.measured is not None:
                source = f"the interval from capture_cycles {run.measured} (through {run.debug})"
            elif args.interval:
                source = "the interval given"
            else:
                source = ("the model's interval (a board's own: --debug HOST:PORT, or make capture DEVICE=PORT "
                          "BOARD=1)")
            status, line = 0, (f"wrote {', '.join(p for p, _ in outputs)}: {SAMPLES} samples, "
                               f"{run.interval * 1e9:g} ns apart ({hz} Hz), {SAMPLES * run.interval * 1e3:.3f} ms; "
                               f"{source}")
        finally:
            run.close()
            SIGNALS.settle()
    except Failure as err:
        status, line = 1, str(err)
    except OSError as err:
        status, line = 1, f"{err.filename or port}: {err.strerror}"
    except clitool.Stopped as stop:
        left = run.busy_for()
        busy = f"; the board on {port} stays busy for about {math.ceil(left)} s" if left else ""
        status, line = 1, f"stopped by {stop.name}: nothing written{busy}"
    except Exception as err:  # a message, never a traceback
        status, line = 1, f"unexpected {type(err).__name__}: {err}"
    say(line)
    return SIGNALS.exit_status(status)


def launch():
    """tools/capture's exit status (its launcher blocked the stop signals before anything else)."""
    return clitool.run(ME, main, SIGNALS)
