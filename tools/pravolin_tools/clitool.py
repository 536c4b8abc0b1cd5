"""What tools/capture and tools/retime share: one-line messages, stop signals, children, files they read
and write.

Every message is one line with control bytes shown escaped; SIGINT, SIGTERM and SIGHUP unwind the
tool like an error, so that its children and temporary files go, and then end it by that signal;
inputs must be regular files; an output appears in its place only once it is complete.
"""
import argparse
import contextlib
import os
import signal
import stat
import subprocess
import sys
import tempfile
import time

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
INSTALLED = []  # the Signals that install() put in place


class Failure(Exception):
    """One line for the user; exit status 1."""


class Stopped(BaseException):
    """A stop signal arrived; raised in the main thread (not an Exception: nothing swallows it)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum
        self.name = signal.Signals(signum).name


def printable(text):
    """`text` with every control character shown escaped (\\n, \\r, \\t, \\x1B), as one line.

    Printable ASCII and well-formed UTF-8 stay; C0 and C1 controls, DEL and bytes that were not
    UTF-8 (decoded with surrogateescape) are shown as the bytes they were.
    """
    out = []
    for ch in text:
        code = ord(ch)
        if 0x20 <= code < 0x7F or (code > 0x9F and not 0xD800 <= code <= 0xDFFF):
            out.append(ch)
        elif ch in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        else:
            raw = ch.encode("utf-8", "surrogateescape" if 0xDC80 <= code <= 0xDCFF else "surrogatepass")
            out.extend(f"\\x{b:02X}" for b in raw)
    return "".join(out)


def decoded(data):
    """Bytes another program printed, as text; bytes that are not UTF-8 survive for printable()."""
    return data.decode("utf-8", "surrogateescape")


def say(me, text):
    """Print `me: text` on stderr as one escaped line; a closed stderr is no error."""
    write_err(f"{me}: {printable(text)}\n")


def write_err(text):
    """`text` on stderr in one piece: a stop signal waits until it is out (never half a line)."""
    with INSTALLED[0].held() if INSTALLED else contextlib.nullcontext():
        try:
            sys.stderr.write(text)
            sys.stderr.flush()
        except (OSError, ValueError):
            pass


class Signals:
    """SIGINT, SIGTERM and SIGHUP as Stopped in the main thread, raised once.

    Inside held() a signal is only noted and raised when the outermost held() ends, so that a child
    or a temporary file is always recorded before anything unwinds. After settle() (the work and its
    clean-up are over, only the last message is left) signals are only noted, and exit_status() ends
    the process by a noted one once that message is out. Later signals are the same stop.
    """

    def __init__(self):
        self.signum = None
        self.raised = False
        self.holding = 0
        self.settled = False

    def install(self):
        """Take the stop signals from now on (one blocked until now is delivered here)."""
        for s in STOP_SIGNALS:
            signal.signal(s, self._arrived)
        INSTALLED[:] = [self]
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)

    def _arrived(self, signum, frame):
        if self.signum is None:
            self.signum = signum
        if not self.holding and not self.settled:
            self._raise()

    def _raise(self):
        if self.signum is not None and not self.raised:
            self.raised = True
            raise Stopped(self.signum)

    @contextlib.contextmanager
    def held(self):
        self.holding += 1
        try:
            yield
        finally:
            self.holding -= 1
            if not self.holding and not self.settled:
                self._raise()

    def settle(self):
        """From now on signals are only noted; one noted and not yet raised is raised now."""
        self.settled = True
        self._raise()

    def exit_status(self, status):
        """`status`, unless a stop signal came: then the process ends by it."""
        if self.signum is not None:
            end_by(self.signum)
        return status


class Children:
    """The programs a run starts, each in a session of its own (a Ctrl-C at the terminal reaches the
    tool alone); killed with their process group on every way out, so none keeps a port.

    A stop signal never lands inside subprocess's own waiting: a Stopped raised there can leave the
    Popen's internal lock taken, and every later wait() on that child then blocks for ever. Each look
    at a child is made inside held(); the sleeps between looks are where a stop unwinds.
    """

    LOOK = 0.01      # seconds between looks at a child that runs to its end
    MOST_OUTPUT = 1 << 20   # bytes of a child's stdout or stderr that are kept

    def __init__(self, signals):
        self.signals = signals
        self.live = []

    def start(self, argv, **popen):
        """Popen(argv), recorded before any stop signal can unwind past it."""
        with self.signals.held():
            proc = subprocess.Popen(argv, start_new_session=True, **popen)
            self.live.append(proc)
        return proc

    def running(self, proc):
        """Whether `proc` still runs (it is reaped once it has ended)."""
        with self.signals.held():
            return proc.poll() is None

    def end(self, proc):
        """Kill `proc` and its group unless it has ended; reap it."""
        with self.signals.held():
            if proc.poll() is None:
                with contextlib.suppress(ProcessLookupError, PermissionError):
                    os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            if proc in self.live:
                self.live.remove(proc)

    def run(self, argv, limit):
        """Run `argv` to its end: (status, stdout, stderr); None when `limit` seconds passed first."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = self.start(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            try:
                deadline = time.monotonic() + limit
                while self.running(proc):
                    if time.monotonic() > deadline:
                        return None
                    time.sleep(self.LOOK)
            finally:
                self.end(proc)
            out.seek(0)
            err.seek(0)
            return proc.returncode, decoded(out.read(self.MOST_OUTPUT)), decoded(err.read(self.MOST_OUTPUT))

    def end_all(self):
        """End every child still recorded (end())."""
        for proc in list(self.live):
            self.end(proc)


def run(me, main, signals):
    """main()'s status, with the stop signals taken from here on; a stop that main() does not handle
    itself (one while it reads its command line) is one line and the end by that signal."""
    try:
        signals.install()
        return main()
    except Stopped as stop:
        say(me, f"stopped by {stop.name}: nothing written")
        end_by(stop.signum)


def end_by(signum):
    """End the process by `signum` (its shell status 128 + the signal)."""
    for s in STOP_SIGNALS:
        signal.signal(s, signal.SIG_DFL)
    with contextlib.suppress(OSError, ValueError):
        sys.stderr.flush()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)  # not reached


def open_regular(path, what="file"):
    """`path` opened for reading in binary, when it is a regular file (never waits on a FIFO)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise Failure(f"{path}: no such {what}")
    except OSError as err:
        raise Failure(f"{path}: cannot open it: {err.strerror}")
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise Failure(f"{path}: is a folder, not a {what}")
        if not stat.S_ISREG(st.st_mode):
            raise Failure(f"{path}: not a regular file (a device, FIFO or socket is never read)")
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def umask():
    """The process's file mode creation mask."""
    mask = os.umask(0o077)
    os.umask(mask)
    return mask


class Output:
    """A file written beside `path` (a hidden temporary in the same folder) and put in its place by
    commit(). An existing regular file at `path` (or behind it, for a symlink) keeps its mode; a new
    one gets 0666 less the umask. Anything else at `path` is refused before a byte is written.
    Used as a context manager: leaving it without commit() removes the temporary file."""

    def __init__(self, path, signals):
        self.path = path
        self.signals = signals
        self.target = os.path.realpath(path)
        self.temp = None
        try:
            st = os.stat(self.target)
        except FileNotFoundError:
            st = None
        except OSError as err:
            raise Failure(f"{path}: {err.strerror}")
        if st is not None and stat.S_ISDIR(st.st_mode):
            raise Failure(f"{path}: is a folder; name the file to write")
        if st is not None and not stat.S_ISREG(st.st_mode):
            raise Failure(f"{path}: not a regular file (a device, FIFO or socket is never written)")
        self.mode = stat.S_IMODE(st.st_mode) if st is not None else 0o666 & ~umask()
        self.folder = os.path.dirname(self.target)
        if not os.path.isdir(self.folder):
            raise Failure(f"{path}: no such folder {os.path.dirname(path) or '.'}")

    def __enter__(self):
        with self.signals.held():
            try:
                fd, self.temp = tempfile.mkstemp(prefix=f".{os.path.basename(self.target)}.", dir=self.folder)
            except OSError as err:
                raise Failure(f"{self.path}: cannot write in its folder: {err.strerror}")
        try:
            os.fchmod(fd, self.mode)
        finally:
            os.close(fd)
        return self

    def commit(self):
        """Put the finished temporary file in place of `path`."""
        try:
            os.replace(self.temp, self.target)
        except OSError as err:
            raise Failure(f"{self.path}: {err.strerror}")
        self.temp = None

    def __exit__(self, *exc):
        if self.temp is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.temp)
            self.temp = None
        return False


class Parser(argparse.ArgumentParser):
    """argparse whose usage errors are one line too (exit status 2)."""

    def error(self, message):
        say(os.path.basename(self.prog), f"{message} (see --help)")
        sys.exit(2)
