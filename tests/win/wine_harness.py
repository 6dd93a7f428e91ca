"""The harness of the Windows end-to-end tests, run under wine on Linux.

The tests drive tarvek.exe and zepcat.exe of a mingw-w64 build with wine,
build data libraries with the cross compiler exactly as a Windows build
would (x86_64-w64-mingw32-gcc -shared ... -lZEP -o zepei.dll), and check
what a Windows user sees. This module holds what they share: one wine
prefix and server for the whole run (Wine), the sample home and the steps
every test takes (pack, read_back, ...), and WineTest, the base of the test
classes. Each check prints one PASS or FAIL line; a failed check fails its
test as a subtest, and the run ends with "N passed, N failed".

    TARVEK_WIN_DIR=DIR python3 -m unittest discover -s tests/win -p 'test_*.py'

(scripts/win-test.sh runs it so.) DIR is a build directory or an unpacked
Windows zip (bin/, lib/, include/). The consumer project of the package
tests is cross-built against DIR's CMake package and filled by
TARVEK_HOST_TOOL, a tarvek built for this host. wine keeps its prefix in
TARVEK_WINEPREFIX, else in DIR/wineprefix.

Adding tests: a new module tests/win/test_<area>.py with a class derived
from WineTest is found by the discovery above by its file name alone; its
methods named test_* use self.w (the Wine), self.root (the run's scratch
directory), self.home (the sample home) and self.tools (the helper
programs), and report each case with check().
"""

import atexit
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
CC = "x86_64-w64-mingw32-gcc"

# Every check of the run, as the closing line counts them.
results = {"passed": 0, "failed": 0}


def win(path):
    """The Windows form of a Linux path under wine's Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")



class WineHang(Exception):
    """A program under wine did not end in time: wine itself is stuck."""



class Wine:
    """One wine prefix and one wine server for the whole run.

    The server is started first, with none of our pipes open, and kept
    until close(): every program's output goes to files of its own, and the
    harness waits for the program alone, never for a wine process that
    happens to hold a copy of its output. Nothing reads the console: stdin is
    /dev/null and each program runs in a session of its own, away from any
    terminal the run was started from.
    """

    def __init__(self, build):
        self.build = os.path.abspath(build)
        self.bin = os.path.join(self.build, "bin")
        self.prefix = os.environ.get("TARVEK_WINEPREFIX") or os.path.join(
            self.build, "wineprefix")
        self.env = dict(os.environ)
        # wine turns Linux arguments and variables into UTF-16 through the
        # locale's character set; the names of these tests are UTF-8.
        self.env.pop("LC_ALL", None)
        self.env.update({"LANG": "C.UTF-8", "LC_CTYPE": "C.UTF-8"})
        self.env.update({"WINEPREFIX": self.prefix, "WINEDEBUG": "-all",
                         "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
                         "WINEARCH": "win64"})
        # Console programs only: no display, so no graphics driver to wait on.
        for name in ("VELMAR_HOME", "VEL_TZFILE", "WINEPATH", "DISPLAY",
                     "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.wine = shutil.which("wine64") or shutil.which("wine")
        self.server = shutil.which("wineserver") or "wineserver"
        self.warm = False
        os.makedirs(self.prefix, exist_ok=True)
        self._quiet(["-k"], 60)
        self._quiet(["-p"], 60)  # persists until close()
        if not os.path.isdir(os.path.join(self.prefix, "drive_c")):
            began = time.time()
            rc, out, err = self._program([self.wine, "wineboot", "-i"], None, {}, 300)
            print("wine prefix %s made in %.0f s (status %d)"
                  % (self.prefix, time.time() - began, rc))
            if rc != 0 or not os.path.isdir(os.path.join(self.prefix, "drive_c")):
                print(err.decode(errors="replace")[-2000:])
                raise WineHang("wineboot could not make the wine prefix")
            self.warm = False  # the first program proper still gets the long wait

    def _quiet(self, args, timeout):
        subprocess.run([self.server] + args, env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=timeout, check=False)

    def close(self):
        self._quiet(["-k"], 60)

    def _program(self, argv, cwd, env, timeout):
        """Status, output and errors of one program. A program that does not
        end in time is killed and, once, started again on a fresh wine
        server (every program here may run twice: a killed store leaves its
        library as it was); a second hang ends the run."""
        if not self.warm:
            timeout = max(timeout, 300)  # the first program may set up wine's caches
        for attempt in (1, 2):
            result = self._attempt(argv, cwd, env, timeout)
            if result is not None:
                self.warm = True
                return result
            if attempt == 1:
                self._quiet(["-k"], 60)
                self._quiet(["-p"], 60)
        raise WineHang(" ".join(argv)[:200])

    def _env(self, extra):
        e = dict(self.env)
        e.update(extra or {})
        return e

    def _attempt(self, argv, cwd, env, timeout):
        e = self._env(env)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            began = time.time()
            p = subprocess.Popen(argv, cwd=cwd, env=e, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err, start_new_session=True)
            try:
                rc = p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                processes = wine_processes()
                os.killpg(p.pid, 9)
                p.wait()
                out.seek(0)
                err.seek(0)
                print("HANG after %.0f s: %s\n  its output: %r\n  its errors: %r\n%s"
                      % (time.time() - began, " ".join(argv)[:200], out.read()[-500:],
                         err.read()[-1500:], processes))
                sys.stdout.flush()
                return None
            out.seek(0)
            err.seek(0)
            return rc, out.read(), err.read()

    def run(self, exe, args, cwd, env=None, timeout=60):
        began = time.time()
        result = self._program([self.wine, exe] + list(args), cwd, env or {}, timeout)
        if os.environ.get("TARVEK_WIN_TIMES"):
            print("  %.1f s: %s %s" % (time.time() - began, os.path.basename(exe),
                                       " ".join(args)[:60]), file=sys.stderr)
        return result

    def tarvek(self, args, cwd, env=None, exe=None):
        return self.run(exe or os.path.join(self.bin, "tarvek.exe"), args, cwd, env)

    def zepcat(self, args, cwd, env=None):
        return self.run(os.path.join(self.bin, "zepcat.exe"), args, cwd, env)

    def start(self, exe, args, cwd, env=None):
        """A program that runs beside the next ones; talk to it through its pipes."""
        return subprocess.Popen([self.wine, exe] + list(args), cwd=cwd, env=self._env(env),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)



def first_line(process, timeout):
    """The first line a started program prints, or b"" if it says nothing in time."""
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    return process.stdout.readline() if ready else b""



def wine_processes():
    p = subprocess.run(["ps", "-eo", "pid,ppid,pgid,stat,etime,args"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = p.stdout.decode(errors="replace").splitlines()
    return "\n".join("  " + l for l in lines[:1] + [l for l in lines[1:] if
                                                    "wine" in l or ".exe" in l])



def check(name, ok, detail=""):
    """One case: a PASS or FAIL line, and a failure of the running test
    (as a subtest, so that its other cases still run)."""
    if ok:
        results["passed"] += 1
        print("PASS", name)
    else:
        results["failed"] += 1
        print("FAIL", name)
        if detail:
            for line in str(detail).splitlines()[:40]:
                print("    " + line)
    sys.stdout.flush()
    if not ok and WineTest.running is not None:
        with WineTest.running.subTest(name):
            WineTest.running.fail(str(detail)[-2000:] if detail else name)



def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())



def read(path):
    with open(path, "rb") as f:
        return f.read()



def content(n, seed):
    """n deterministic bytes, every byte value included."""
    out = bytearray(n)
    x = seed * 2654435761 % 2**32 or 1
    for i in range(n):
        x = (x * 1103515245 + 12345) % 2**31
        out[i] = (x >> 16) & 0xFF
    return bytes(out)



def compile_library(build, source, library):
    p = subprocess.run([CC, "-shared", "-I", os.path.join(build, "include"), source,
                        "-L", os.path.join(build, "lib"), "-lZEP", "-o", library],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return p.returncode, p.stdout.decode(errors="replace")



def listing(entries):
    text = "\nThe catalog has %d entries.\n" % len(entries)
    for i, (path, size) in enumerate(entries):
        text += "%-10d:%-10d %s\n" % (i, size, path)
    return text.encode()



def helper(build_tmp, name):
    exe = os.path.join(build_tmp, name + ".exe")
    if not os.path.exists(exe):
        subprocess.run([CC, "-municode", "-O2", "-o", exe,
                        os.path.join(HERE, "helpers", name + ".c")], check=True)
    return exe


# The sample home: the tokens of the usage text's Windows example, a skip
# list, a time-zone directory with a third file that must not be packed, a
# name beyond ASCII, a file of a few MiB and a path longer than MAX_PATH.
LONG_DIRS = ["d%02d_" % i + "x" * 55 for i in range(5)]

HOME_FILES = {
    "network/mesg/b.msb": b"bbbb",
    "network/mesg/a.msb": b"aaa",
    "network/mesg/c.txt": b"not a message file",
    "network/mesg/caf\u00e9\u65e5.msb": "\u00e9t\u00e9".encode(),
    "nls/data/x.nlb": b"xxxxx",
    "nls/data/sub/z.nlb": b"zzzzzz",
    "nls/data/pem/y.nlb": b"skipped directory",
    "nls/data/quarnel": b"skipped file",
    "nls/data/.wuk_path": b"skipped file",
    "velcore/zoneinfo/tzsmall.dat": b"S" * 10,
    "velcore/zoneinfo/tzlarge.dat": b"L" * 20,
    "velcore/zoneinfo/other.dat": b"O",
    "rdbms/mesg/velus.msb": b"velus\r\n\x00\x1a\xff",
    "precomp/mesg/sqlus.msb": b"sql us",
    "precomp/mesg/other.msb": b"not sql",
    "big/huge.msb": content(3 * 1024 * 1024 + 17, 7),
    "/".join(["long"] + LONG_DIRS + ["deep.msb"]): b"deep down",
}

WINDOWS_TOKENS = ("network\\mesg\\*.msb nls\\data\\* velcore\\zoneinfo\\*.dat "
                  "rdbms\\mesg\\*.MSB precomp\\mesg\\sql*.msb")

EXPECTED_LISTING = [
    ("network\\mesg\\a.msb", 3),
    ("network\\mesg\\b.msb", 4),
    ("network\\mesg\\caf\u00e9\u65e5.msb", 5),
    ("nls\\data\\sub\\z.nlb", 6),
    ("nls\\data\\x.nlb", 5),
    ("velcore\\zoneinfo\\tzsmall.dat", 10),
    ("velcore\\zoneinfo\\tzlarge.dat", 20),
    ("rdbms\\mesg\\velus.msb", 10),
    ("precomp\\mesg\\sqlus.msb", 6),
]

PACK_TOKENS = WINDOWS_TOKENS + " big long"


# A library that leaves a mark ("planted-ran" in the current directory) when
# any process loads it: planted where only a data library should be.
PLANTED = r"""
#include <stdio.h>
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE h, DWORD why, LPVOID r)
{
  (void)h; (void)r;
  if (why == DLL_PROCESS_ATTACH)
  {
    FILE *f = fopen("planted-ran", "w");
    if (f)
      fclose(f);
  }
  return TRUE;
}
"""


def consumer_project(work):
    """The package tests' consumer project, with the sample home inside it,
    copied to work/project; gives that path."""
    project = os.path.join(work, "project")
    shutil.copytree(os.path.join(SOURCE, "tests", "e2e", "package_consumer"), project)
    shutil.copytree(os.path.join(SOURCE, "examples", "home"), os.path.join(project, "home"))
    return project


def make_home(root):
    home = os.path.join(root, "home")
    for rel, data in HOME_FILES.items():
        write(os.path.join(home, rel), data)
    return home



def pack(w, home, work, tokens, name="zepei"):
    """-c, the cross compiler, -s; every step must succeed."""
    env = {"VELMAR_HOME": win(home)}
    os.makedirs(work, exist_ok=True)
    source = os.path.join(work, name + ".c")
    library = os.path.join(work, name + ".dll")
    rc, out, err = w.tarvek(["-c", tokens], home, env)
    write(source, out)
    if rc != 0:
        return None, "-c status %d: %s" % (rc, out[-2000:].decode(errors="replace"))
    rc, text = compile_library(w.build, source, library)
    if rc != 0:
        return None, "compile: " + text
    rc, out, err = w.tarvek(["-s", library_arg(library, home), tokens], home, env)
    if rc != 0:
        return None, "-s status %d: %s" % (rc, out.decode(errors="replace"))
    return library, out.decode(errors="replace")



def packed(w, home, work, tokens, what):
    """pack(), with a failed check naming what the library was for when a
    step fails; the library's path, or None."""
    library, log = pack(w, home, work, tokens)
    if not library:
        check("%s is packed" % what, False, log)
    return library



def build_planted(path):
    """PLANTED compiled to path; a failed check when it cannot be."""
    source = path + ".c"
    write(source, PLANTED)
    p = subprocess.run([CC, "-shared", "-o", path, source],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check("the planted library is built", p.returncode == 0, p.stdout)
    return p.returncode == 0



def library_arg(library, home):
    return os.path.relpath(library, home).replace("/", "\\")



def read_back(w, library, files, cwd):
    """zepcat -l and every file through zepcat; mismatches as text."""
    problems = []
    rc, out, err = w.zepcat(["-L", win(library), "-l"], cwd)
    want = "".join("%d\t%s\n" % (len(data), name)
                   for name, data in sorted(files.items(),
                                            key=lambda kv: (kv[0].lower().encode(),
                                                            kv[0].encode())))
    if rc != 0 or out.decode(errors="replace") != want:
        problems.append("zepcat -l status %d:\n%s\n--- wanted\n%s" %
                        (rc, out.decode(errors="replace"), want))
    # All files in one run: zepcat prints them one after the other.
    names = list(files)
    rc, out, err = w.zepcat(["-L", win(library)] + names, cwd)
    at = 0
    for name in names:
        data = files[name]
        got = out[at:at + len(data)]
        at += len(data)
        if got != data:
            problems.append("%s: %d bytes back of %d differ" % (name, len(got), len(data)))
    if rc != 0 or at != len(out):
        problems.append("zepcat status %d, %d bytes in all of %d: %s" %
                        (rc, len(out), at, err.decode(errors="replace")))
    return problems



def hold(w, tools, library, stop, cwd):
    holder = w.start(tools["hold"], [win(library), win(stop)], cwd,
                     {"WINEPATH": win(w.bin)})
    return holder, first_line(holder, 120).strip() == b"loaded"



def release(holder, stop):
    write(stop, b"")
    try:
        holder.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(holder.pid, 9)
        holder.wait()



def big_home(path, size):
    home = os.path.join(path, "home")
    write(os.path.join(home, "m", "big.msb"), content(size, 3))
    write(os.path.join(home, "m", "small.msb"), b"small")
    for rel in ("tzsmall.dat", "tzlarge.dat"):
        write(os.path.join(home, "velcore", "zoneinfo", rel), b"tz")
    return home



def leftovers(directory):
    return sorted(f for f in os.listdir(directory) if ".tarvek" in f)



def fault_tool(w, work):
    """A copy of the tool beside the test build of ZEP.dll, or None."""
    fault = os.environ.get("TARVEK_FAULT_DLL", "")
    if not os.path.isfile(fault):
        check("the test build of ZEP.dll is there (TARVEK_FAULT_DLL)", False, fault)
        return None
    tool = os.path.join(work, "faultbin")
    os.makedirs(tool)
    shutil.copy(os.path.join(w.bin, "tarvek.exe"), tool)
    shutil.copy(fault, os.path.join(tool, "ZEP.dll"))
    return os.path.join(tool, "tarvek.exe")



class Session:
    """What the whole run shares, made when the first test starts: the wine
    server, a scratch directory whose path is not ASCII (VELMAR_HOME, tokens
    and names all pass through UTF-8 and UTF-16), the helper programs and
    the sample home; the library the packing test made, for the reports."""

    current = None

    def __init__(self):
        self.started = time.time()
        self.w = None
        self.root = None
        self.problem = None
        self.stuck = None
        self.library = None
        build = os.environ.get("TARVEK_WIN_DIR")
        try:
            if not build:
                raise WineHang("TARVEK_WIN_DIR names no build directory or unpacked zip")
            self.w = Wine(build)
        except WineHang as e:
            self.problem = "wine does not run here: %s" % e
            print("FAIL", self.problem)
            results["failed"] += 1
            return
        self.root = tempfile.mkdtemp(prefix="tarvek-win-\u00fc-")
        self.tools = {"hold": helper(self.root, "hold_library"),
                      "spawn": helper(self.root, "spawn_unpaired")}
        self.home = make_home(self.root)

    @classmethod
    def get(cls):
        if cls.current is None:
            cls.current = Session()
            atexit.register(cls.current.close)
        return cls.current

    def close(self):
        if self.w:
            self.w.close()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
        print("wine tests took %.0f s" % (time.time() - self.started))
        print("%d passed, %d failed" % (results["passed"], results["failed"]))


class WineTest(unittest.TestCase):
    """The base of every Windows test class. A program that hangs under wine
    means wine itself is stuck: the test fails, and the tests after it are
    skipped instead of waiting out their time limits one by one."""

    running = None

    def setUp(self):
        self.session = Session.get()
        if self.session.problem:
            self.fail(self.session.problem)
        if self.session.stuck:
            self.skipTest("wine is stuck (%s)" % self.session.stuck)
        self.w = self.session.w
        self.root = self.session.root
        self.home = self.session.home
        self.tools = self.session.tools
        WineTest.running = self

    def tearDown(self):
        WineTest.running = None

    def run(self, result=None):
        method = getattr(self, self._testMethodName)

        def guarded():
            try:
                method()
            except WineHang as e:
                self.session.stuck = str(e)
                check("every program under wine ends (%s)" % e, False)

        setattr(self, self._testMethodName, guarded)
        return super().run(result)
