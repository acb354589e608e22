"""The PLC link's client library from Python, through ctypes.

    import rk512

    with rk512.Link("/etc/rk512.rc") as link:
        words = link.fetch("DB100", 0, 10)          # -> list[int]
        link.write("DB100", 0, [1, 2, 0x1234])
        with link.poll("DB100", 0, 10, raster=1000) as data_sets:
            for words in data_sets:                  # one list per data set
                ...

A refusal or failure raises rk512.Error (rk512.SetupError while attaching or
opening a job slot) with the library's result code, both status bytes, the
library's text, decoded from ISO 8859-1, and a short English cause where
one can be told: what the status bytes of a failed job mean, or why the
segment could not be attached. An argument that its C parameter cannot
carry (ctypes would cut it to the parameter's width without a word), or
outside the module's own bounds, raises ValueError naming the argument
before anything reaches the library; the library judges the rest, so that
cpu=16 or dw=300 give its codes (-10, -6).

The module loads the file that the environment variable RK512_CLIENT_LIBRARY
names, else, when installed, librk512_client.so.1 of its own installed tree,
else librk512_client.so.1 through the usual library search path.

One thread only. The library keeps its state in static storage, and every
wait of it naps on SIGALRM and the real-time interval timer (ITIMER_REAL) of
the whole process. Use the module from one thread, and leave signal.alarm,
signal.setitimer(ITIMER_REAL) and a handler for SIGALRM alone. Transfers are
started and followed with status queries 10 ms apart, so that Ctrl-C
(KeyboardInterrupt) ends a wait within about 10 ms; the library's own waits
(opening a job slot, handing a transfer over while the job block is busy)
finish first. Leaving a `with` block releases the jobs and detaches.
"""

import ctypes
import os
import re
import signal
import threading
import time

from . import _attach_hint, _causes

__version__ = "1.0.0"

__all__ = ["Link", "Poll", "Error", "SetupError", "choose_rc_file", "load_library", "__version__"]

# Result codes of the library; they never change and are never reused.
OK = 0
FETCH_DONE = 1
WRITE_DONE = 2
POLL_DATA = 3
FETCH_FAILED = -1
WRITE_FAILED = -2
POLL_FAILED = -3
BAD_DWTYP = -4
BAD_DBNR = -5
BAD_DWNR = -6
BAD_DWANZ = -7
BAD_DWNR_DWANZ = -8
BAD_KMBIT = -9
BAD_CPU_NR = -10
BUFFER_TOO_SMALL = -11
BAD_BLOCK = -12
BLOCK_LOST = -13
JOB_NOT_OPEN = -14
FETCH_NOT_ACTIVE = -15
BAD_JOB_NR = -16
STEP_ORDER = -17
BAD_FUNKTION = -18
NO_FREE_ENTRY = -20
BAD_SERVER_NR = -50
TIMEOUT = -99
SHUTDOWN = -100
# Set-up codes of attaching and opening a job slot.
RC_NOT_FOUND = -1
RC_ERROR = -2
NO_SEGMENT = -4
NO_FREE_BLOCK = -6
NO_BUFFER = -7

LIBRARY_NAME = "librk512_client.so.1"
DEFAULT_RC_FILE = "/etc/rk512.rc"

# The wait of each status query: short, so that a job is seen done soon after
# the server has finished it, and Ctrl-C is seen between two queries.
_CONTROL_WAIT_MS = 10
_MAX_WORDS = 2048

# The bounds of the integer arguments: the range of the C parameter each one
# reaches (int, unsigned char, the 16 bits of a data word), or the module's
# own where it has one. Inside them the library and the server judge, with
# their result codes.
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1
_BOUNDS = {
    "server_nr": (0, 9),
    "timeout": (1, 86400),
    "bufsize": (_INT_MIN, _INT_MAX),
    "dw": (_INT_MIN, _INT_MAX),
    "count": (1, _MAX_WORDS),
    "cpu": (0, 255),
    "flag byte": (0, 255),
    "flag bit": (0, 255),
    "word": (-32768, 65535),  # -32768 to -1 go as their two's complement
    "raster": (1, 3600000),
}

_u8 = ctypes.c_ubyte
_u8p = ctypes.POINTER(ctypes.c_ubyte)
_words = ctypes.POINTER(ctypes.c_uint16)
_TRANSFER_ARGS = [ctypes.c_int, _u8, _words, ctypes.c_char, ctypes.c_ushort, ctypes.c_int,
                  ctypes.c_int, _u8, _u8, _u8, ctypes.c_int, _u8p, _u8p]

_lib = None


def _installed_library():
    """The library of the installed tree this module belongs to, or None.

    The install writes rk512/_installed.py with the library's directory
    relative to the module's, so that the module finds it under any prefix
    (also one the loader does not search) and takes the library of its own
    version. The module of the source tree has no such file.
    """
    try:
        from . import _installed
    except ImportError:
        return None
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.normpath(os.path.join(here, _installed.LIBRARY_DIR, LIBRARY_NAME))
    return path if os.path.exists(path) else None


def load_library():
    """Loads the client library once and returns it (a ctypes.CDLL)."""
    global _lib
    if _lib is not None:
        return _lib
    path = os.environ.get("RK512_CLIENT_LIBRARY") or _installed_library() or LIBRARY_NAME
    try:
        lib = ctypes.CDLL(path)
    except OSError as e:
        raise OSError(f"rk512: cannot load {path} (RK512_CLIENT_LIBRARY may name the file): {e}") from e
    signatures = {
        "rk512m_open_shm": ([ctypes.c_int, ctypes.c_char_p, ctypes.c_int], ctypes.c_int),
        "rk512m_close_shm": ([ctypes.c_int, ctypes.c_int], ctypes.c_int),
        "rk512m_open_auftr": ([ctypes.c_int, ctypes.c_int, ctypes.c_int], ctypes.c_int),
        "rk512m_close_auftr": ([ctypes.c_int, ctypes.c_int, ctypes.c_int], ctypes.c_int),
        "rkm_fetch_strt": (_TRANSFER_ARGS, ctypes.c_int),
        "rkm_fetch_prio_strt": (_TRANSFER_ARGS, ctypes.c_int),
        "rkm_write_strt": (_TRANSFER_ARGS, ctypes.c_int),
        "rkm_write_prio_strt": (_TRANSFER_ARGS, ctypes.c_int),
        "rkm_poll": (_TRANSFER_ARGS + [ctypes.c_int], ctypes.c_int),
        "rkm_control": ([ctypes.c_int, _u8, _u8p, _u8p, _u8p, ctypes.c_int], ctypes.c_int),
        "rk_errortext": ([ctypes.c_int, ctypes.c_int, ctypes.c_int], ctypes.c_char_p),
        "clinit_result": ([ctypes.c_int], ctypes.c_char_p),
    }
    for name, (argtypes, restype) in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = restype
    _lib = lib
    return lib


class Error(Exception):
    """A refusal or failure of the library.

    code      the library's result code (negative)
    stat3964  the 3964R status byte, stat512 the RK512 status byte
    text      the library's text for the code, decoded from ISO 8859-1
    op        what was being done: "fetch", "write", "poll", "release", ...
    cause     a short English cause, or None: for a failed job (codes -1 to
              -3) what its status bytes mean, for a failed attach (-4) why
    """

    def __init__(self, op, code, text, stat3964=0, stat512=0, cause=None):
        self.op = op
        self.code = code
        self.text = text
        self.stat3964 = stat3964
        self.stat512 = stat512
        self.cause = cause
        detail = f"code {code}"
        if FETCH_FAILED >= code >= POLL_FAILED:
            detail += f", stat3964 {stat3964}, stat512 {stat512}"
        super().__init__(f"{op}: {text} ({detail})" + (f": {cause}" if cause else ""))


class SetupError(Error):
    """Attaching (rc-file, segment) or opening a job slot failed; the text is
    clinit_result's."""


def _transfer_error(op, code, stat3964, stat512):
    text = load_library().rk_errortext(code, stat3964, stat512).decode("latin-1")
    # The status bytes mean something for a failed job alone, as in the text.
    cause = _causes.job_cause(stat3964, stat512) if FETCH_FAILED >= code >= POLL_FAILED else None
    return Error(op, code, text, stat3964, stat512, cause)


def _setup_error(op, code, cause=None):
    text = load_library().clinit_result(code).decode("latin-1").strip()
    return SetupError(op, code, text, cause=cause)


def _attach_error(server_nr, rcfile, code):
    """The SetupError of a failed attach; for -4 with why, looked up on the
    key path the library read (its connection record's shm_name)."""
    cause = None
    if code == NO_SEGMENT:
        lib = load_library()
        lib.getserver.argtypes = [ctypes.c_int]
        lib.getserver.restype = ctypes.c_void_p
        record = lib.getserver(server_nr)
        if record:
            # shm_name follows the record's first field, a pointer.
            raw = ctypes.string_at(record + ctypes.sizeof(ctypes.c_void_p), 512)
            key_path = os.fsdecode(raw.split(b"\0", 1)[0])
            cause = _attach_hint.attach_hint(os.fsdecode(rcfile), key_path)
    return _setup_error("attach", code, cause)


_AREA = re.compile(r"D([BX])([0-9]{1,5})", re.IGNORECASE)


def _area(area):
    """"DB100" -> (b"D", 100), "DX7" -> (b"X", 7); the library judges the number."""
    match = _AREA.fullmatch(area) if isinstance(area, str) else None
    if match is None or int(match.group(2)) > 65535:
        raise ValueError(f"rk512: area is DB<n> or DX<n> with n 0 to 65535, not {area!r}")
    return (b"D" if match.group(1).upper() == "B" else b"X"), int(match.group(2))


def _checked(name, value, bounds=None):
    """value, an int within the bounds of the argument name; ValueError
    naming the argument otherwise."""
    low, high = _BOUNDS[bounds or name]
    if not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"rk512: {name} is an integer {low} to {high}, not {value!r}")
    return value


def _flag(flag):
    """None (no coupling flag: 255.15) or (byte, bit)."""
    if flag is None:
        return 255, 15
    try:
        byte, bit = flag
    except (TypeError, ValueError):
        raise ValueError(f"rk512: flag is None or (byte, bit), not {flag!r}") from None
    return _checked("flag byte", byte), _checked("flag bit", bit)


class _SigintHeld:
    """Holds SIGINT off while jobs are released, so that Ctrl-C cannot cut a
    release in two; it is delivered when the release is done. The library's
    SIGALRM stays deliverable."""

    def __enter__(self):
        self._held = threading.current_thread() is threading.main_thread()
        if self._held:
            self._old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        return self

    def __exit__(self, *exc):
        if self._held:
            signal.pthread_sigmask(signal.SIG_SETMASK, self._old)
        return False


def _etc_dir():
    # Only the tests move it.
    return os.environ.get("RK512_ETC_DIR") or "/etc"


def choose_rc_file(rcfile=None, line=None):
    """The rc-file a Link takes, and how it was found, as (path, why).

    rcfile wins over all; else line NAME takes /etc/rk512/NAME.rc, the file of
    the packaged service rk512_server@NAME; else $RK512_RC when it is set and
    not empty; else the only *.rc file in /etc/rk512/; else /etc/rk512.rc.
    The rk512 tool takes the same (its -c, --line and --verbose).
    """
    if rcfile is not None:
        return os.fspath(rcfile), "given"
    etc = _etc_dir()
    directory = os.path.join(etc, "rk512")
    if line is not None:
        if not isinstance(line, str) or line in ("", ".", "..") or "/" in line:
            raise ValueError(f"rk512: line is the name of a line (its rc-file NAME.rc), not {line!r}")
        return os.path.join(directory, line + ".rc"), f"the line {line} given"
    env = os.environ.get("RK512_RC")
    if env:
        return env, "from $RK512_RC"
    try:
        names = sorted(
            name for name in os.listdir(directory)
            if name.endswith(".rc") and len(name) > 3 and not name.startswith(".")
            and os.path.isfile(os.path.join(directory, name)))
    except OSError:
        names = []
    if len(names) == 1:
        return os.path.join(directory, names[0]), f"the only rc-file in {directory}/"
    fallback = os.path.join(etc, "rk512.rc")
    if not names:
        return fallback, f"no rc-file in {directory}/"
    return fallback, (f"{len(names)} rc-files in {directory}/ ({', '.join(names)}): "
                      "choose one with line=NAME")


# Server numbers in use by open Links, with the thread of each.
_links_open = {}


class Link:
    """A connection to rk512_server with one job for fetch and write.

    rcfile     the rc-file; without it and line: $RK512_RC, else the only
               *.rc file in /etc/rk512/, else /etc/rk512.rc (choose_rc_file)
    line       the line NAME: the rc-file /etc/rk512/NAME.rc
    server_nr  the library's connection record 0 to 9; one Link per number
    timeout    bound in seconds of each exchange with the server
    bufsize    bytes of the job's buffer on the server: 2 per word at most
               fetched or written at a time

    The attribute rcfile is the rc-file taken, rcfile_why how it was found.
    """

    def __init__(self, rcfile=None, *, line=None, server_nr=0, timeout=10,
                 bufsize=2 * _MAX_WORDS):
        lib = load_library()
        rcfile, self.rcfile_why = choose_rc_file(rcfile, line)
        self.rcfile = rcfile
        _checked("server_nr", server_nr)
        _checked("timeout", timeout)
        _checked("bufsize", bufsize)
        me = threading.get_ident()
        if any(thread != me for thread in _links_open.values()):
            raise RuntimeError("rk512: the library serves one thread; another thread has a Link open")
        if server_nr in _links_open:
            raise ValueError(f"rk512: server_nr {server_nr} has a Link open already")
        self._server = server_nr
        self._timeout = timeout
        self._thread = me
        self._job = -1
        self._job_needs_renewal = False
        self._held_buffer = None
        self._polls = set()
        self._bufsize = bufsize
        self._closed = True
        with _SigintHeld():
            _links_open[server_nr] = me
            try:
                code = lib.rk512m_open_shm(server_nr, os.fsencode(rcfile), timeout)
                if code != OK:
                    raise _attach_error(server_nr, rcfile, code)
                self._closed = False
                self._job = self._open_job(bufsize)
            except BaseException:
                if not self._closed:
                    lib.rk512m_close_shm(server_nr, timeout)
                    self._closed = True
                del _links_open[server_nr]
                raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Releases every job of the Link and detaches; later calls do nothing."""
        if self._closed:
            return
        self._check_thread()
        lib = load_library()
        with _SigintHeld():
            try:
                for p in list(self._polls):
                    p._release()
                if self._job >= 0:
                    lib.rk512m_close_auftr(self._server, self._job, self._timeout)
            finally:
                # Releases what is still open once more, and detaches.
                lib.rk512m_close_shm(self._server, self._timeout)
                self._closed = True
                self._job = -1
                self._held_buffer = None
                _links_open.pop(self._server, None)

    def fetch(self, area, dw, count, *, cpu=15, flag=None, prio=False):
        """Reads count words from word dw of area ("DB100", "DX7")."""
        _checked("count", count)
        buffer = (ctypes.c_uint16 * count)()
        lib = load_library()
        start = lib.rkm_fetch_prio_strt if prio else lib.rkm_fetch_strt
        # The fetch's own timer, armed at the hand-over, bounds the follow-up.
        self._transfer("fetch", start, FETCH_DONE, buffer, area, dw, cpu, flag, None)
        return list(buffer)

    def write(self, area, dw, words, *, cpu=15, flag=None, prio=False):
        """Writes words (each 0 to 65535, or -32768 to -1) from word dw of area on."""
        words = list(words)
        _checked("len(words)", len(words), "count")
        for i, w in enumerate(words):
            _checked(f"words[{i}]", w, "word")
        buffer = (ctypes.c_uint16 * len(words))(*(w & 0xFFFF for w in words))
        lib = load_library()
        start = lib.rkm_write_prio_strt if prio else lib.rkm_write_strt
        # The library follows a started write without a timer of its own.
        deadline = time.monotonic() + self._timeout
        self._transfer("write", start, WRITE_DONE, buffer, area, dw, cpu, flag, deadline)

    def poll(self, area, dw, count, raster=1000, *, cpu=15, flag=None):
        """Has the server read count words every raster ms on a job of its own.

        Returns a Poll: iterate it for one list of words per data set; close
        it (or leave its `with` block, or close the Link) to end the poll."""
        return Poll(self, area, dw, count, raster, cpu, flag)

    # ---- inside ----------------------------------------------------------

    def _check_thread(self):
        if threading.get_ident() != self._thread:
            raise RuntimeError("rk512: a Link serves the thread that opened it (the library is single-threaded)")

    def _check_open(self):
        self._check_thread()
        if self._closed:
            raise ValueError("rk512: the Link is closed")

    def _open_job(self, bufsize):
        job = load_library().rk512m_open_auftr(self._server, bufsize, self._timeout)
        if job < 0:
            raise _setup_error("job slot", job)
        return job

    def _ready_job(self):
        """The fetch and write job, renewed after a transfer that was cut
        short: such a job may still be busy on the server, and a started fetch
        would still copy into the buffer it was given."""
        self._check_open()
        if self._job_needs_renewal:
            with _SigintHeld():
                lib = load_library()
                if self._job >= 0:
                    code = lib.rk512m_close_auftr(self._server, self._job, self._timeout)
                    if code != OK:
                        raise _transfer_error("release", code, 0, 0)
                    self._job = -1
                self._held_buffer = None
                self._job = self._open_job(self._bufsize)
                self._job_needs_renewal = False
        return self._job

    def _transfer(self, op, start, done, buffer, area, dw, cpu, flag, deadline):
        """Starts a fetch or write on the general job and follows it to its end.

        Until the job has ended cleanly it counts as cut short and is renewed
        before the next transfer: it may still be busy on the server, and a
        started fetch would still copy into the buffer it was given, which is
        held until then. Both are marked before the start, so that a Ctrl-C
        right after the hand-over cannot leave a busy job looking clean."""
        dwtyp, dbnr = _area(area)
        _checked("dw", dw)
        _checked("cpu", cpu)
        kmbyte, kmbit = _flag(flag)
        job = self._ready_job()
        self._held_buffer = buffer
        self._job_needs_renewal = True
        stat3964, stat512 = _u8(0), _u8(0)
        code = start(self._server, job, buffer, dwtyp, dbnr, dw, len(buffer), kmbyte, kmbit, cpu,
                     self._timeout, ctypes.byref(stat3964), ctypes.byref(stat512))
        if code == OK:
            code = self._follow(job, deadline, stat3964, stat512)
        elif code not in (TIMEOUT, SHUTDOWN):
            self._job_needs_renewal = False  # refused before the hand-over
        if code == done:
            self._job_needs_renewal = False
        if not self._job_needs_renewal:
            self._held_buffer = None
        if code != done:
            raise _transfer_error(op, code, stat3964.value, stat512.value)

    def _follow(self, job, deadline, stat3964, stat512):
        """Status queries until the job reports something other than
        "running", or the deadline, if any, has passed (TIMEOUT)."""
        control = load_library().rkm_control
        funktion = _u8(0)
        while True:
            code = control(self._server, job, ctypes.byref(funktion), ctypes.byref(stat3964),
                           ctypes.byref(stat512), _CONTROL_WAIT_MS)
            if code != OK:
                return code
            if deadline is not None and time.monotonic() >= deadline:
                return TIMEOUT


class Poll:
    """A poll on a job of its own; made by Link.poll.

    Iterating yields one list of words per data set. A failed data set
    raises Error; the server goes on polling, and the next iteration waits
    for the next set. The library bounds the wait for each set by the Link's
    timeout plus the raster."""

    def __init__(self, link, area, dw, count, raster, cpu, flag):
        dwtyp, dbnr = _area(area)
        _checked("dw", dw)
        _checked("count", count)
        _checked("cpu", cpu)
        kmbyte, kmbit = _flag(flag)
        _checked("raster", raster)
        link._check_open()
        self._link = link
        self._job = -1
        # The library copies every data set into this buffer until the job
        # is released.
        self._buffer = (ctypes.c_uint16 * count)()
        lib = load_library()
        with _SigintHeld():
            self._job = link._open_job(2 * count)
            link._polls.add(self)
            stat3964, stat512 = _u8(0), _u8(0)
            set_timeout = link._timeout + (raster + 999) // 1000
            code = lib.rkm_poll(link._server, self._job, self._buffer, dwtyp, dbnr, dw, count,
                                kmbyte, kmbit, cpu, set_timeout, ctypes.byref(stat3964),
                                ctypes.byref(stat512), raster)
            if code != OK:
                self._release()
                raise _transfer_error("poll", code, stat3964.value, stat512.value)

    def __iter__(self):
        return self

    def __next__(self):
        if self._job < 0:
            raise StopIteration
        self._link._check_thread()
        stat3964, stat512 = _u8(0), _u8(0)
        code = self._link._follow(self._job, None, stat3964, stat512)
        if code != POLL_DATA:
            raise _transfer_error("poll", code, stat3964.value, stat512.value)
        return list(self._buffer)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Ends the poll and releases its job; later calls do nothing."""
        if self._job >= 0:
            self._link._check_thread()
            with _SigintHeld():
                self._release()

    def _release(self):
        if self._job >= 0:
            load_library().rk512m_close_auftr(self._link._server, self._job, self._link._timeout)
            self._job = -1
        self._link._polls.discard(self)
