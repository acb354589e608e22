"""The rk512 module against the real server with its simulated controller.

Needs RK512_SERVER (the server program) and RK512_CLIENT_LIBRARY (the built
library), as the build's test registration sets them.
"""

import ctypes
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import rk512

SERVER = os.environ.get("RK512_SERVER", "")


class Server:
    """rk512_server --simulate on a private key path; stopped by its pid, and
    its segment removed by id, also when a test fails."""

    def __init__(self, *args):
        self._dir = tempfile.TemporaryDirectory(prefix="rk512py.")
        d = self._dir.name
        key = os.path.join(d, "key")
        open(key, "w").close()
        self.rc_file = os.path.join(d, "rk512.rc")
        with open(self.rc_file, "w") as f:
            f.write(f"SHMNAME {key}\nCLIENTDEBUG 0\n")
        self._log_path = os.path.join(d, "server.log")
        pidfile = os.path.join(d, "server.pid")
        with open(self._log_path, "w") as log:
            self._process = subprocess.Popen(
                [SERVER, "--simulate", *args, "--pidfile", pidfile, self.rc_file],
                stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + 10
        while not os.path.exists(pidfile):
            if self._process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("server did not start:\n" + self.log())
            time.sleep(0.001)
        found = re.search(r"segment (\d+) ", self.log_with(r"segment \d+ "))
        self._segment_id = int(found.group(1)) if found else -1

    def log(self):
        with open(self._log_path) as f:
            return f.read()

    def log_with(self, pattern, count=1, timeout=2.0):
        """The log once it holds count matches of pattern, or as it is after
        timeout: the server writes its lines from a thread of its own, a
        little after the event."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if len(re.findall(pattern, log)) >= count or time.monotonic() > deadline:
                return log
            time.sleep(0.001)

    def stop(self):
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        if getattr(self, "_segment_id", -1) >= 0:
            libc = ctypes.CDLL(None, use_errno=True)
            libc.shmctl(self._segment_id, 0, None)  # IPC_RMID; gone already after a clean stop
            self._segment_id = -1

    def close(self):
        self.stop()
        self._dir.cleanup()


class RcFileSearchTest(unittest.TestCase):
    """Which rc-file a Link takes, by what is given and what lies in the etc
    directory; the same order as the rk512 tool's."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="rk512etc.")
        self.addCleanup(self._dir.cleanup)
        self.etc = self._dir.name
        saved = {k: os.environ.get(k) for k in ("RK512_ETC_DIR", "RK512_RC")}

        def restore():
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        self.addCleanup(restore)
        os.environ["RK512_ETC_DIR"] = self.etc

    def lay(self, in_dir, old_file):
        if in_dir:
            os.makedirs(os.path.join(self.etc, "rk512"), exist_ok=True)
        for name in in_dir:
            with open(os.path.join(self.etc, "rk512", name), "w") as f:
                f.write("PORT /dev/null\n")
        if old_file:
            with open(os.path.join(self.etc, "rk512.rc"), "w") as f:
                f.write("PORT /dev/null\n")

    def test_search_order(self):
        rows = [
            # name, rcfile, line, $RK512_RC, files in ETC/rk512/, ETC/rk512.rc, taken, why
            ("rcfile wins over all", "/x.rc", "a", "/env.rc", ["a.rc"], True, "/x.rc", "given"),
            ("line over $RK512_RC", None, "b", "/env.rc", ["a.rc"], True, "ETC/rk512/b.rc",
             "the line b given"),
            ("$RK512_RC over the directory", None, None, "/env.rc", ["a.rc"], True, "/env.rc",
             "from $RK512_RC"),
            ("an empty $RK512_RC counts as unset", None, None, "", ["a.rc"], True,
             "ETC/rk512/a.rc", "the only rc-file in ETC/rk512/"),
            ("the only rc-file of the directory", None, None, None,
             ["a.rc", "notes.txt", ".x.rc"], True, "ETC/rk512/a.rc",
             "the only rc-file in ETC/rk512/"),
            ("two rc-files: the old file", None, None, None, ["b.rc", "a.rc"], True,
             "ETC/rk512.rc", "2 rc-files in ETC/rk512/ (a.rc, b.rc): choose one with line=NAME"),
            ("none: the old file", None, None, None, [], False, "ETC/rk512.rc",
             "no rc-file in ETC/rk512/"),
        ]
        for name, rcfile, line, env, in_dir, old_file, taken, why in rows:
            with self.subTest(name):
                for entry in os.listdir(self.etc):
                    path = os.path.join(self.etc, entry)
                    if os.path.isdir(path):
                        for f in os.listdir(path):
                            os.remove(os.path.join(path, f))
                        os.rmdir(path)
                    else:
                        os.remove(path)
                self.lay(in_dir, old_file)
                if env is None:
                    os.environ.pop("RK512_RC", None)
                else:
                    os.environ["RK512_RC"] = env
                self.assertEqual(rk512.choose_rc_file(rcfile, line),
                                 (taken.replace("ETC", self.etc), why.replace("ETC", self.etc)))

    def test_a_line_that_names_no_file_name_is_refused(self):
        for line in ("", ".", "..", "a/b"):
            with self.subTest(line=line), self.assertRaises(ValueError):
                rk512.choose_rc_file(line=line)

    @unittest.skipUnless(SERVER, "RK512_SERVER names no server program")
    def test_a_link_to_a_line_by_its_name(self):
        server = Server("--sim-blocks", "D100")
        self.addCleanup(server.close)
        os.makedirs(os.path.join(self.etc, "rk512"))
        with open(server.rc_file) as f, open(os.path.join(self.etc, "rk512", "north.rc"), "w") as g:
            g.write(f.read())
        os.environ.pop("RK512_RC", None)
        with rk512.Link(line="north") as link:
            link.write("DB100", 0, [9])
            self.assertEqual(link.fetch("DB100", 0, 1), [9])
            self.assertEqual(link.rcfile, os.path.join(self.etc, "rk512", "north.rc"))
        with rk512.Link() as link:  # the only rc-file there
            self.assertEqual(link.rcfile_why, f"the only rc-file in {self.etc}/rk512/")


@unittest.skipUnless(SERVER, "RK512_SERVER names no server program")
class LinkTest(unittest.TestCase):
    def setUp(self):
        self.server = Server("--sim-blocks", "D100-110,X100")
        self.addCleanup(self.server.close)

    def test_write_then_fetch_round_trips(self):
        with rk512.Link(self.server.rc_file) as link:
            link.write("DB100", 0, [1, 2, 0x1234, -1])
            link.write("dx100", 1, [7], prio=True)
            self.assertEqual(link.fetch("DB100", 0, 5), [1, 2, 4660, 65535, 0])
            self.assertEqual(link.fetch("DB100", 2, 1, prio=True, cpu=3, flag=(10, 2)), [4660])
            self.assertEqual(link.fetch("DX100", 0, 2), [0, 7])

    def test_poll_yields_data_sets_and_releases_its_job(self):
        with rk512.Link(self.server.rc_file) as link:
            link.write("DB101", 4, [5, 6])
            with link.poll("DB101", 4, 2, raster=20) as data_sets:
                got = [next(data_sets) for _ in range(3)]
                self.assertEqual(got, [[5, 6]] * 3)
            removed = r"removed block \d+ of pid %d\n" % os.getpid()
            self.assertEqual(len(re.findall(removed, self.server.log_with(removed))), 1)
            self.assertEqual(list(data_sets), [])  # a closed poll yields nothing
            self.assertEqual(link.fetch("DB101", 4, 1), [5])

    def test_failures_carry_code_status_bytes_and_text(self):
        cases = [
            ("data block 1", lambda l: l.fetch("DB1", 0, 1), -5, 0, "dbnr falsch"),
            ("CPU 16", lambda l: l.write("DB100", 0, [1], cpu=16), -10, 0, "cpu-nr falsch"),
            ("coupling bit 9", lambda l: l.fetch("DB100", 0, 1, flag=(10, 9)), -9, 0, "kmbit falsch"),
            ("missing block", lambda l: l.fetch("DB200", 0, 1), -1, 0x14,
             "Fetch mit Fehler beendet (*) RK512 : DB/DX nicht vorhanden/unzul\u00e4ssig"),
            ("write to a missing block", lambda l: l.write("DX101", 0, [1]), -2, 0x14,
             "Write mit Fehler beendet (*) RK512 : DB/DX nicht vorhanden/unzul\u00e4ssig"),
            ("poll of a missing block", lambda l: next(l.poll("DB111", 0, 1, raster=20)), -3, 0x14,
             "Poll-Daten fehlerhaft    (*) RK512 : DB/DX nicht vorhanden/unzul\u00e4ssig"),
        ]
        no_block = "data block does not exist in the controller, or is not allowed"
        with rk512.Link(self.server.rc_file) as link:
            for name, call, code, stat512, text in cases:
                with self.subTest(name):
                    with self.assertRaises(rk512.Error) as caught:
                        call(link)
                    e = caught.exception
                    self.assertEqual((e.code, e.stat3964, e.stat512, e.text), (code, 0, stat512, text))
                    # A cause where the status bytes tell one, none for the library's checks.
                    if stat512:
                        self.assertEqual(e.cause, no_block)
                        self.assertTrue(str(e).endswith(
                            f"(code {code}, stat3964 0, stat512 20): {no_block}"), str(e))
                    else:
                        self.assertIsNone(e.cause)
                        self.assertTrue(str(e).endswith(f"{text} (code {code})"), str(e))
                    # The job serves the next transfer after any failure.
                    self.assertEqual(link.fetch("DB100", 0, 1), [0])

    def test_the_simulation_refuses_a_block_the_line_cannot_carry(self):
        # One byte carries the block number on the line: DB 256 and above are
        # refused there before anything is sent, and so by the simulation.
        server = Server()
        self.addCleanup(server.close)
        refused = "request refused: a data type, block number (at most 255 on the line)"
        with rk512.Link(server.rc_file) as link:
            for area in ("DB256", "DX300", "DB65535"):
                with self.subTest(area):
                    with self.assertRaises(rk512.Error) as caught:
                        link.fetch(area, 0, 1)
                    e = caught.exception
                    self.assertEqual((e.code, e.stat3964, e.stat512), (rk512.FETCH_FAILED, 0, 0x0C))
                    self.assertTrue(e.cause.startswith(refused), e.cause)
            self.assertEqual(link.fetch("DB255", 0, 1), [0])

    def test_setup_errors_and_misuse(self):
        with self.assertRaises(rk512.SetupError) as caught:
            rk512.Link(self.server.rc_file + ".missing")
        self.assertEqual(caught.exception.code, -1)
        self.assertEqual(caught.exception.text, "+++ rk512_clinit:rc-File nicht gefunden")
        with rk512.Link(self.server.rc_file) as link:
            with self.assertRaises(ValueError):
                rk512.Link(self.server.rc_file)  # server number 0 is taken
            failures = []

            def other_thread():
                try:
                    link.fetch("DB100", 0, 1)
                except RuntimeError as e:
                    failures.append(e)

            t = threading.Thread(target=other_thread)
            t.start()
            t.join()
            self.assertEqual(len(failures), 1)
            self.assertEqual(link.fetch("DB100", 0, 1), [0])

    def test_a_failed_attach_says_why(self):
        d = tempfile.TemporaryDirectory(prefix="rk512py.")
        self.addCleanup(d.cleanup)
        key = os.path.join(d.name, "key")
        open(key, "w").close()
        os.mkdir(os.path.join(d.name, "rk512"))
        rc_files = {
            "no server": ("SHMNAME " + key, "plain.rc"),
            "no server, the service's rc-file": ("SHMNAME " + key, "rk512/ttyS7.rc"),
            "no key file": ("SHMNAME " + key + ".absent", "absent.rc"),
            "neither PORT nor SHMNAME": ("CLIENTDEBUG 0", "noport.rc"),
        }
        causes = {}
        for server_nr, (name, (line, file)) in enumerate(rc_files.items(), start=5):
            rc = os.path.join(d.name, file)
            with open(rc, "w") as f:
                f.write(line + "\n")
            # A record of its own each: the library keeps a record's key path
            # from its last rc-file unless the next sets SHMNAME.
            with self.assertRaises(rk512.SetupError) as caught:
                rk512.Link(rc, server_nr=server_nr)
            self.assertEqual(caught.exception.code, rk512.NO_SEGMENT)
            self.assertEqual(caught.exception.text,
                             "+++ rk512_clinit:keine Verbindung zu shared memory moeglich")
            causes[name] = (rc, caught.exception.cause)
        rc, cause = causes["no server"]
        self.assertEqual(cause, f"no rk512_server runs for {rc} (no segment under the key of {key}); "
                         "start rk512_server with this rc-file; the packaged service for line NAME "
                         "reads /etc/rk512/NAME.rc and is started with systemctl start rk512_server@NAME")
        rc, cause = causes["no server, the service's rc-file"]
        self.assertTrue(cause.endswith("); start it: systemctl start rk512_server@ttyS7"), cause)
        rc, cause = causes["no key file"]
        self.assertEqual(cause, f"the key path {key}.absent that {rc} names cannot be used "
                         "(No such file or directory): no server can have made its segment under it")
        rc, cause = causes["neither PORT nor SHMNAME"]
        self.assertEqual(cause, f"rc-file {rc} has no PORT (nor SHMNAME): it names no line, and "
                         "so no key for the server's segment")

    @unittest.skipUnless(os.geteuid() == 0, "running as another user needs root")
    def test_a_segment_of_another_group_names_the_group(self):
        import grp
        import pwd
        try:
            nobody = pwd.getpwnam("nobody")
            group = grp.getgrgid(1)
        except KeyError:
            self.skipTest("needs the user nobody and group 1")
        d = tempfile.TemporaryDirectory(prefix="rk512py.")
        self.addCleanup(d.cleanup)
        os.chmod(d.name, 0o755)
        key = os.path.join(d.name, "key")
        open(key, "w").close()
        rc = os.path.join(d.name, "rk512.rc")
        with open(rc, "w") as f:
            f.write(f"SHMNAME {key}\n")
        libc = ctypes.CDLL(None, use_errno=True)
        # A segment takes its group from the creator's effective group.
        os.setegid(group.gr_gid)
        try:
            shmid = libc.shmget(libc.ftok(key.encode(), ord("A")), 57500, 0o1000 | 0o2000 | 0o660)
        finally:
            os.setegid(0)
        self.assertGreaterEqual(shmid, 0)
        self.addCleanup(libc.shmctl, shmid, 0, None)  # IPC_RMID

        # As nobody for the attach alone: the effective ids only, so that
        # root's come back after it.
        groups = os.getgroups()
        os.setgroups([])
        os.setegid(nobody.pw_gid)
        os.seteuid(nobody.pw_uid)
        try:
            with self.assertRaises(rk512.SetupError) as caught:
                rk512.Link(rc, server_nr=9)
        finally:
            os.seteuid(0)
            os.setegid(0)
            os.setgroups(groups)
        self.assertEqual(caught.exception.cause,
                         f"you may not use the segment of {key}: it belongs to group "
                         f"{group.gr_name}, which you are not in: sudo usermod -a -G {group.gr_name} "
                         "nobody, then log in again")

    def test_version_is_the_project_version(self):
        if "RK512_VERSION" not in os.environ:
            self.skipTest("RK512_VERSION not set")
        self.assertEqual(rk512.__version__, os.environ["RK512_VERSION"])


@unittest.skipUnless(SERVER, "RK512_SERVER names no server program")
class ArgumentTest(unittest.TestCase):
    """Integer arguments against the C parameters they reach. ctypes cuts a
    value to the parameter's width without a word (2**32 + 5 goes as 5), so
    the module refuses what a parameter cannot carry with ValueError naming
    the argument; inside that range the library judges, with its codes."""

    INT_MAX = 2**31 - 1
    INT_MIN = -(2**31)

    def setUp(self):
        self.server = Server("--sim-blocks", "D100-110")
        self.addCleanup(self.server.close)

    def test_values_the_c_parameter_cannot_carry_raise_value_error(self):
        # name, call on an open link, the argument the message names
        cases = [
            ("dw past 32 bits", lambda l: l.fetch("DB100", 2**32 + 5, 2), "dw"),
            ("dw below int", lambda l: l.fetch("DB100", self.INT_MIN - 1, 1), "dw"),
            ("dw of a write", lambda l: l.write("DB100", 2**32 + 3, [7]), "dw"),
            ("dw of a poll", lambda l: l.poll("DB100", 2**32, 1), "dw"),
            ("dw as text", lambda l: l.fetch("DB100", "0", 1), "dw"),
            ("dw as float", lambda l: l.fetch("DB100", 1.0, 1), "dw"),
            ("cpu past a byte", lambda l: l.fetch("DB100", 0, 1, cpu=271), "cpu"),
            ("cpu negative", lambda l: l.write("DB100", 0, [7], cpu=-1), "cpu"),
            ("cpu of a poll", lambda l: l.poll("DB100", 0, 1, cpu=256), "cpu"),
            ("count 0", lambda l: l.fetch("DB100", 0, 0), "count"),
            ("count past 32 bits", lambda l: l.fetch("DB100", 0, 2**32 + 1), "count"),
            ("words of a write", lambda l: l.write("DB100", 0, [0] * 2049), "len(words)"),
            ("word past 16 bits", lambda l: l.write("DB100", 0, [1, 65536]), "words[1]"),
            ("word below s16", lambda l: l.write("DB100", 0, [-32769]), "words[0]"),
            ("flag byte", lambda l: l.fetch("DB100", 0, 1, flag=(256, 0)), "flag byte"),
            ("flag bit", lambda l: l.write("DB100", 0, [7], flag=(10, 2**32 + 1)), "flag bit"),
            ("flag of one number", lambda l: l.fetch("DB100", 0, 1, flag=(10,)), "flag"),
            ("raster 0", lambda l: l.poll("DB100", 0, 1, raster=0), "raster"),
            ("raster past 32 bits", lambda l: l.poll("DB100", 0, 1, raster=2**32 + 20), "raster"),
            ("block past 16 bits", lambda l: l.fetch("DB65536", 0, 1), "area"),
        ]
        with rk512.Link(self.server.rc_file) as link:
            for name, call, argument in cases:
                with self.subTest(name):
                    with self.assertRaises(ValueError) as caught:
                        call(link)
                    self.assertRegex(str(caught.exception), r"^rk512: " + re.escape(argument) + " ")
            # Nothing reached the server: no word written, no poll left behind.
            self.assertEqual(link.fetch("DB100", 0, 8), [0] * 8)
            self.assertEqual(link._polls, set())

    def test_link_arguments_are_checked_before_attaching(self):
        cases = [
            ("server_nr", {"server_nr": 10}),
            ("server_nr", {"server_nr": 2**32}),
            ("timeout", {"timeout": 0}),
            ("timeout", {"timeout": 2**32 + 10}),
            ("bufsize", {"bufsize": 2**32 + 4096}),
            ("bufsize", {"bufsize": self.INT_MIN - 1}),
        ]
        for argument, kwargs in cases:
            with self.subTest(**kwargs):
                with self.assertRaises(ValueError) as caught:
                    rk512.Link(self.server.rc_file, **kwargs)
                self.assertRegex(str(caught.exception), r"^rk512: " + argument + " ")
        self.assertNotIn("granted block", self.server.log())
        with rk512.Link(self.server.rc_file) as link:  # no number was left taken
            self.assertEqual(link.fetch("DB100", 0, 1), [0])

    def test_values_the_c_parameter_carries_reach_the_library(self):
        # The edges of each parameter's range go through and are judged there.
        cases = [
            ("dw -1", lambda l: l.fetch("DB100", -1, 1), rk512.BAD_DWNR),
            ("dw INT_MAX", lambda l: l.write("DB100", self.INT_MAX, [1]), rk512.BAD_DWNR),
            ("cpu 255", lambda l: l.fetch("DB100", 0, 1, cpu=255), rk512.BAD_CPU_NR),
            ("flag bit 255", lambda l: l.fetch("DB100", 0, 1, flag=(0, 255)), rk512.BAD_KMBIT),
            ("bufsize 0", lambda l: rk512.Link(self.server.rc_file, server_nr=1, bufsize=0),
             rk512.NO_BUFFER),
            ("bufsize INT_MAX", lambda l: rk512.Link(self.server.rc_file, server_nr=1,
                                                     bufsize=self.INT_MAX), rk512.NO_BUFFER),
        ]
        with rk512.Link(self.server.rc_file) as link:
            for name, call, code in cases:
                with self.subTest(name):
                    with self.assertRaises(rk512.Error) as caught:
                        call(link)
                    self.assertEqual(caught.exception.code, code)
            # Both ends of a data word's values: 0..65535 and -32768..-1.
            link.write("DB100", 0, [-32768, 65535, -1, 0])
            self.assertEqual(link.fetch("DB100", 0, 4), [32768, 65535, 65535, 0])


@unittest.skipUnless(SERVER, "RK512_SERVER names no server program")
class InterruptTest(unittest.TestCase):
    # Ctrl-C mid-poll: KeyboardInterrupt ends the wait, the with blocks
    # release both jobs (the server logs removals, not reclaims of a dead
    # client's blocks), and Python then ends by SIGINT.
    SCRIPT = (
        "import sys, rk512\n"
        "with rk512.Link(sys.argv[1]) as link:\n"
        "    with link.poll('DB100', 0, 2, raster=20) as data_sets:\n"
        "        for words in data_sets:\n"
        "            print(words, flush=True)\n"
    )

    def test_ctrl_c_mid_poll_releases_the_jobs(self):
        server = Server()
        self.addCleanup(server.close)
        child = subprocess.Popen([sys.executable, "-c", self.SCRIPT, server.rc_file],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        self.assertEqual(child.stdout.readline(), "[0, 0]\n")
        child.send_signal(signal.SIGINT)
        try:
            _, err = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            self.fail("the poll did not end on SIGINT")
        self.assertEqual(child.returncode, -signal.SIGINT, err)
        self.assertIn("KeyboardInterrupt", err)
        removed = r"removed block \d+ of pid %d\n" % child.pid
        log = server.log_with(removed, count=2)
        self.assertEqual(len(re.findall(removed, log)), 2, log)
        self.assertNotIn("reclaimed", log)


@unittest.skipUnless(SERVER, "RK512_SERVER names no server program")
class TimeoutTest(unittest.TestCase):
    def test_a_write_that_outlasts_the_timeout_raises_timeout(self):
        server = Server("--sim-delay-ms", "2500")
        self.addCleanup(server.close)
        with rk512.Link(server.rc_file, timeout=1) as link:
            start = time.monotonic()
            with self.assertRaises(rk512.Error) as caught:
                link.write("DB100", 0, [1])
            self.assertLess(time.monotonic() - start, 2.3)  # not the server's 2.5 s
            self.assertEqual(caught.exception.code, rk512.TIMEOUT)
            self.assertEqual(caught.exception.text, "timeout bei Client-Server-Kommunikation")


if __name__ == "__main__":
    unittest.main()
