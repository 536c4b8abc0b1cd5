"""Rewrite the sample rate of a sigrok session file (.sr) to the firmware's true sampling interval.

Usage: tools/retime IN.sr OUT.sr [--interval T | --elf IMAGE]    (T with its unit: s, ms, us, ns, ps)

The firmware ignores the rate a client asks for: it samples once per pass of its capture loop
(`capture_cycles` / 16384 processor cycles on a board). A session saved from PulseView or
sigrok-cli carries the rate that was asked for instead. This writes OUT with the `samplerate` of
every device section set to 1 / T (rounded to whole hertz, as the file format keeps it) and every
other member of the archive (samples, channel names, version) copied unchanged. T defaults to the
simulated board's interval for IMAGE (default build/firmware/pravolin.elf): the model's, from the
image's timing file beside it (IMAGE without .elf, plus .timing; the host build writes it), or, when
that is missing or was made from another image, from build/host/sim/loop-cycles run on IMAGE.

Only a capture straight from the firmware is retimed: it holds exactly 16384 samples (the firmware
sends that many every time, tools/capture takes them all, and a client on the board's own port is
asked for exactly that many). Any other count is refused: a capture through pravolin-bridge already
has its true rate, and the bridge never hands a client 16384 samples (it offers at most 16383), so
retiming it would make it false; a direct capture of fewer samples lost the start of the recording.

IN must be a regular file holding one `metadata` (at most 1 MiB) and one `version` member, no two
members of one name, none encrypted; members are copied through in 1 MiB pieces, so memory stays
flat whatever their size. OUT appears only once complete (IN and OUT may be the same file); an
existing OUT keeps its mode, a new one gets the umask's. Exit status: 0 written, 1 a failure (one
line on stderr), 2 bad usage; a stop signal ends it by that signal once its temporary file is gone.
"""
import hashlib
import json
import lzma
import os
import re
import shutil
import struct
import zipfile
import zlib

from . import checkout, clitool
from .clitool import Failure

ME = "retime"
UNITS = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9, "ps": 1e-12}
METADATA_MAX = 1 << 20          # bytes of the `metadata` member (a real one holds a few hundred)
TIMING_MAX = 64 << 10           # bytes of an image's timing file (a real one holds a few hundred)
TIMING_FORMAT = 1               # the timing file's layout (hostio/timing.h)
CHUNK = 1 << 20                 # members are copied in pieces of this size
SAMPLES = 16384                 # every capture the firmware sends (pravolin-bridge hands a client fewer)
METHODS = {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflate", zipfile.ZIP_BZIP2: "bzip2",
           zipfile.ZIP_LZMA: "lzma"}
# What reading a damaged archive or member raises (bzip2's own errors are OSError without an errno).
DAMAGED = (zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, lzma.LZMAError, struct.error, EOFError,
           NotImplementedError, RuntimeError, ValueError, OverflowError)
SIGNALS = clitool.Signals()     # the stop signals, installed by launch()


def parse_interval(text):
    """Seconds in `text` ("100ns", "0.1 us"); Failure when it is not a positive time."""
    m = re.fullmatch(r"\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*(s|ms|us|ns|ps)\s*", text)
    if not m:
        raise Failure(f"--interval {text!r}: give a time with its unit, e.g. 100ns or 0.1us")
    seconds = float(m.group(1)) * UNITS[m.group(2)]
    if not 1e-12 <= seconds <= 1.0:
        raise Failure(f"--interval {text!r}: not between 1 ps and 1 s")
    return seconds


def loop_cycles_path():
    """The simulator's loop timer, the one source of the simulated board's sampling interval."""
    return os.environ.get("PRAVOLIN_LOOP_CYCLES") or checkout.path("build", "host", "sim", "loop-cycles")


def default_image():
    """The built firmware image of this checkout."""
    return checkout.path("build", "firmware", "pravolin.elf")


def timing_path(elf):
    """Where the timing of the image `elf` is kept: a final .elf replaced by .timing (added otherwise)."""
    head, name = os.path.split(elf)
    if len(name) > 4 and name.endswith(".elf"):
        return os.path.join(head, name[:-4] + ".timing")
    return elf + ".timing"


def image_identity(elf):
    """The image file's SHA-256 (hex) and size, as its timing names them."""
    digest, size = hashlib.sha256(), 0
    with clitool.open_regular(elf, "image") as f:
        for piece in iter(lambda: f.read(CHUNK), b""):
            digest.update(piece)
            size += len(piece)
    return {"sha256": digest.hexdigest(), "bytes": size}


def timing_of(text, where):
    """The timing in `text` (a dict), checked as far as this tool uses it; Failure naming `where`."""
    try:
        timing = json.loads(text)
    except (ValueError, RecursionError):
        raise Failure(f"{where}: not JSON")
    if not isinstance(timing, dict) or timing.get("pravolin_timing") != TIMING_FORMAT:
        raise Failure(f"{where}: not a timing file of format {TIMING_FORMAT}")
    image, ps = timing.get("image"), timing.get("interval_ps")
    if not isinstance(image, dict) or not isinstance(ps, int) or isinstance(ps, bool) or not 0 < ps <= 10**12:
        raise Failure(f"{where}: no image or no interval in it")
    return timing


def kept_timing(elf):
    """The timing kept beside `elf` when it was made from the image there now; else None and why."""
    path = timing_path(elf)
    if not os.path.lexists(path):
        return None, f"no {path}"
    try:
        with clitool.open_regular(path, "timing file") as f:
            text = f.read(TIMING_MAX + 1)
        if len(text) > TIMING_MAX:
            raise Failure(f"{path}: more than {TIMING_MAX} bytes: no timing file")
        timing = timing_of(clitool.decoded(text), path)
    except Failure as err:
        return None, str(err)
    if timing["image"] != image_identity(elf):
        return None, f"{path} is stale: made from another image than {elf}"
    return timing, None


def default_interval(children, elf=None):
    """The simulated board's sampling interval for the image `elf` in seconds: from its timing file,
    or loop-cycles run on it as one of `children` (an argument vector: the path is never read by a
    shell); Failure."""
    elf = elf or default_image()
    try:
        timing, why = kept_timing(elf)
        if timing is None:
            timing = computed_timing(elf, why, children)
    except Failure as err:
        raise Failure(f"no default interval: {err}; give --interval T")
    return timing["interval_ps"] / 1e12


def computed_timing(elf, why, children):
    """The timing of `elf` as loop-cycles gives it (`why` says why the kept one would not do)."""
    tool = loop_cycles_path()
    if not os.access(tool, os.X_OK):
        raise Failure(f"{why}, and {tool} is not built (run `make firmware host`)")
    result = children.run([tool, "--json", "--elf", elf], 60)
    if result is None:
        raise Failure(f"{tool} did not finish within 60 s")
    status, out, err = result
    if status != 0:
        said = (err.strip().splitlines() or ["no reason given"])[-1]
        raise Failure(f"{tool}: {said}")
    return timing_of(out, tool)


def rate_hz(interval_s):
    """The sample rate the file gets for `interval_s`: whole hertz, as libsigrok keeps it."""
    return max(1, round(1.0 / interval_s))


def rewrite_metadata(text, hz):
    """`text` (the archive's `metadata`) with every device section's samplerate set to `hz`."""
    out, section, seen = [], None, 0
    for line in text.splitlines(keepends=True):
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            section = stripped[1:-1]
        elif section is not None and section.startswith("device ") and stripped.startswith("samplerate="):
            line = f"samplerate={hz} Hz\n"
            seen += 1
        out.append(line)
    if seen == 0:
        raise Failure("no samplerate in its metadata: not a sigrok session with logic data")
    return "".join(out)


def logic_samples(text, infos):
    """Samples of logic data in each device section of the metadata `text` that has any: the sizes of
    its `capturefile` members (the name, or the name and "-N" for each piece) over its `unitsize`."""
    sections, section = [], None
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            section = {} if stripped[1:-1].startswith("device ") else None
            if section is not None:
                sections.append(section)
        elif section is not None and "=" in stripped:
            key, value = stripped.split("=", 1)
            section[key.strip()] = value.strip()
    counts = []
    for section in sections:
        name = section.get("capturefile")
        if not name:
            continue
        try:
            unitsize = int(section.get("unitsize", "1"))
        except ValueError:
            unitsize = 0
        if not 1 <= unitsize <= 64:
            raise Failure(f"unitsize {section.get('unitsize')!r} of {name!r} in its metadata is no sample size")
        size = sum(i.file_size for i in infos
                   if i.filename == name or re.fullmatch(re.escape(name) + r"-[0-9]+", i.filename))
        counts.append(size // unitsize)
    return counts


def sample_count(path):
    """Samples of logic data in the session file at `path` (all device sections together); Failure."""
    with clitool.open_regular(path, "session file") as f:
        try:
            with zipfile.ZipFile(f) as z:
                infos = z.infolist()
                check_members(path, infos)
                try:
                    return sum(logic_samples(read_metadata(z, z.getinfo("metadata")), infos))
                except Failure as err:
                    raise Failure(f"{path}: {err}")
        except DAMAGED as err:
            raise Failure(f"{path}: not a readable sigrok session file: {damage(None, err)}")


def check_direct(src, text, infos):
    """Failure unless the session holds exactly one capture's SAMPLES samples: one straight from the firmware."""
    try:
        counts = logic_samples(text, infos)
    except Failure as err:
        raise Failure(f"{src}: {err}")
    if counts == [SAMPLES]:
        return
    got = "no logic samples" if not counts else " and ".join(f"{n} samples" for n in counts)
    raise Failure(f"{src}: {got}, not the firmware's {SAMPLES}: not a capture straight from the firmware (one "
                  f"through pravolin-bridge already has its true rate; a direct one asks exactly {SAMPLES}); "
                  "not retimed")


def check_members(src, infos):
    """Failure unless the archive is one sigrok could have written and this tool can copy."""
    seen = set()
    for info in infos:
        if info.filename in seen:
            raise Failure(f"{src}: two members named {info.filename!r}: not a session sigrok wrote")
        seen.add(info.filename)
        if info.flag_bits & 0x1:
            raise Failure(f"{src}: member {info.filename!r} is encrypted")
        if info.compress_type not in METHODS:
            raise Failure(f"{src}: member {info.filename!r} uses compression method {info.compress_type}, "
                          f"not one of {', '.join(METHODS.values())}")
    if "metadata" not in seen or "version" not in seen:
        raise Failure(f"{src}: not a sigrok session file (no `metadata` and `version` in it)")


def read_metadata(zin, info):
    """The text of the `metadata` member, at most METADATA_MAX bytes."""
    if info.file_size > METADATA_MAX:
        raise Failure(f"its metadata is {info.file_size} bytes, more than {METADATA_MAX}")
    with zin.open(info) as member:
        data = member.read(METADATA_MAX + 1)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise Failure("its metadata is not text")


def copy_info(info):
    """A fresh record of `info` for the output (the input's own is still needed to read it)."""
    out = zipfile.ZipInfo(info.filename, info.date_time)
    out.compress_type = info.compress_type
    out.comment = info.comment
    out.create_system = info.create_system
    out.internal_attr = info.internal_attr
    out.external_attr = info.external_attr
    out.file_size = info.file_size  # decides ZIP64 for a large member
    return out


def retime(src, dst, interval_s, signals):
    """Write `dst` from the session file `src` (a capture straight from the firmware: check_direct) with
    the rate of `interval_s`; the new rate in Hz."""
    hz = rate_hz(interval_s)
    with clitool.open_regular(src, "session file") as f:
        output = clitool.Output(dst, signals)
        name = None
        try:
            with zipfile.ZipFile(f) as zin:
                infos = zin.infolist()
                check_members(src, infos)
                name = "metadata"
                try:
                    text = read_metadata(zin, zin.getinfo(name))
                    new_metadata = rewrite_metadata(text, hz)
                except Failure as err:
                    raise Failure(f"{src}: {err}")
                check_direct(src, text, infos)
                with output, zipfile.ZipFile(output.temp, "w") as zout:
                    for info in infos:
                        name = info.filename
                        if name == "metadata":
                            zout.writestr(copy_info(info), new_metadata.encode("utf-8"))
                            continue
                        with zin.open(info) as member, zout.open(copy_info(info), "w") as copy:
                            shutil.copyfileobj(member, copy, CHUNK)
                    zout.close()
                    output.commit()
        except DAMAGED as err:
            raise Failure(f"{src}: not a readable sigrok session file: {damage(name, err)}")
        except OSError as err:
            if err.errno is not None:
                raise
            raise Failure(f"{src}: not a readable sigrok session file: {damage(name, err)}")
    return hz


def damage(member, err):
    """What was wrong, and where: the member being read when `err` came."""
    return (f"member {member!r}: " if member else "") + (str(err) or type(err).__name__)


def main():
    parser = clitool.Parser(prog="tools/retime", description=__doc__.splitlines()[0],
                                     epilog="Only a capture straight from the firmware (exactly 16384 samples) is "
                                            "retimed: one through pravolin-bridge already has its true rate. "
                                            "Example: tools/retime saved.sr true.sr --interval 100ns")
    parser.add_argument("input", metavar="IN.sr")
    parser.add_argument("output", metavar="OUT.sr")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--interval", help="the true sampling interval (default: the simulated board's, from "
                                          "the image's timing)")
    which.add_argument("--elf", metavar="IMAGE", help="the image whose model interval is the default "
                                                      "(default: build/firmware/pravolin.elf)")
    args = parser.parse_args()
    children = clitool.Children(SIGNALS)
    try:
        try:
            interval = parse_interval(args.interval) if args.interval else default_interval(children, args.elf)
            hz = retime(args.input, args.output, interval, SIGNALS)
            status, line = 0, f"wrote {args.output}: sample rate {hz} Hz ({interval * 1e9:g} ns per sample)"
        finally:
            children.end_all()
            SIGNALS.settle()
    except Failure as err:
        status, line = 1, str(err)
    except OSError as err:
        status, line = 1, f"{err.filename or args.output}: {err.strerror}"
    except clitool.Stopped as stop:
        status, line = 1, f"stopped by {stop.name}: {args.output} not written"
    except Exception as err:  # a message, never a traceback
        status, line = 1, f"unexpected {type(err).__name__}: {err}"
    clitool.say(ME, line)
    return SIGNALS.exit_status(status)


def launch():
    """tools/retime's exit status (its launcher blocked the stop signals before anything else)."""
    return clitool.run(ME, main, SIGNALS)
