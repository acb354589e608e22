"""Why the library could not attach the server's segment, in words.

The library says only "keine Verbindung zu shared memory moeglich" (-4). This
looks for itself, as the rk512 tool does (tools/rk512/attach_hint.cpp), with
a shmget of its own that asks for no access; the library's codes and texts
stay as they are.
"""

import ctypes
import errno
import grp
import os
import pwd
import sys

_KEY_PROJECT_ID = ord("A")
_SEGMENT_SIZE = 57500
_LIBRARY_MODE = 0o644
_IPC_STAT = 2

_libc = None


def _c():
    global _libc
    if _libc is None:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.ftok.argtypes = [ctypes.c_char_p, ctypes.c_int]
        libc.ftok.restype = ctypes.c_int
        libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        libc.shmget.restype = ctypes.c_int
        libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        libc.shmctl.restype = ctypes.c_int
        _libc = libc
    return _libc


def no_key_path_message(rcfile):
    """As rk512_common/rc_file.cpp says it, and the library prints it."""
    return (f"rc-file {rcfile} has no PORT (nor SHMNAME): it names no line, and so no key "
            "for the server's segment")


def _service_hint(rcfile):
    directory, base = os.path.split(rcfile)
    if os.path.basename(directory) == "rk512" and base.endswith(".rc") and len(base) > 3:
        return f"start it: systemctl start rk512_server@{base[:-3]}"
    return ("start rk512_server with this rc-file; the packaged service for line NAME reads "
            "/etc/rk512/NAME.rc and is started with systemctl start rk512_server@NAME")


def _gid_from_proc(shmid):
    """The gid column of /proc/sysvipc/shm, which everybody may read."""
    try:
        with open("/proc/sysvipc/shm") as table:
            columns = table.readline().split()
            id_column, gid_column = columns.index("shmid"), columns.index("gid")
            for line in table:
                values = line.split()
                if len(values) == len(columns) and values[id_column] == str(shmid):
                    return int(values[gid_column])
    except (OSError, ValueError):
        pass
    return None


def segment_group(shmid):
    """The gid of the segment: from shmctl IPC_STAT where it may be read,
    else from /proc/sysvipc/shm; None when neither tells."""
    # struct shmid_ds begins with struct ipc_perm: key, uid, gid, ... as
    # 32-bit fields on Linux; the buffer is larger than the whole struct.
    buffer = ctypes.create_string_buffer(512)
    if _c().shmctl(shmid, _IPC_STAT, buffer) == 0:
        return int.from_bytes(buffer.raw[8:12], sys.byteorder)
    return _gid_from_proc(shmid)


def _group_name(gid):
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


def _user_name():
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return str(os.geteuid())


def _access_hint(key_path, shmid):
    gid = segment_group(shmid)
    where = ""
    if gid is None:
        try:
            gid = os.stat(key_path).st_gid
            where = f" (the group of the key file {key_path})"
        except OSError:
            return (f"you may not use the segment of {key_path}: its group's members may, and "
                    "you are not one of them")
    name = _group_name(gid)
    hint = f"you may not use the segment of {key_path}: it belongs to group {name}{where}, "
    if gid == os.getegid() or gid in os.getgroups():
        return hint + "which you are in, but its mode does not let the group read and write it"
    try:
        listed = _user_name() in grp.getgrgid(gid).gr_mem
    except KeyError:
        listed = False
    if listed:
        return hint + f"which you were added to after this session began: log in again (or run newgrp {name})"
    return hint + f"which you are not in: sudo usermod -a -G {name} {_user_name()}, then log in again"


def attach_hint(rcfile, key_path):
    """The cause for a user of rcfile whose key path (what the library read)
    is key_path; None when the library's look would find the segment now."""
    if not key_path:
        return no_key_path_message(rcfile)
    libc = _c()
    key = libc.ftok(os.fsencode(key_path), _KEY_PROJECT_ID)
    if key == -1:
        e = ctypes.get_errno()
        return (f"the key path {key_path} that {rcfile} names cannot be used "
                f"({os.strerror(e)}): no server can have made its segment under it")
    # Asking for no access finds a segment whatever its mode.
    shmid = libc.shmget(key, 0, 0)
    if shmid < 0:
        e = ctypes.get_errno()
        if e == errno.ENOENT:
            return (f"no rk512_server runs for {rcfile} (no segment under the key of "
                    f"{key_path}); {_service_hint(rcfile)}")
        return f"looking for the segment of {key_path}: {os.strerror(e)}"
    if libc.shmget(key, _SEGMENT_SIZE, _LIBRARY_MODE) < 0:
        e = ctypes.get_errno()
        if e == errno.EACCES:
            return _access_hint(key_path, shmid)
        if e == errno.EINVAL:
            return (f"the segment under the key of {key_path} is smaller than the server's: "
                    "some other program made it")
        return f"the segment of {key_path}: {os.strerror(e)}"
    return None
