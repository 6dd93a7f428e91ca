#!/usr/bin/env python3
"""End-to-end tests of the Windows build, run under wine on Linux.

Drives tarvek.exe and zepcat.exe of a mingw-w64 build directory with wine,
builds data libraries with the cross compiler exactly as a Windows build
would (x86_64-w64-mingw32-gcc -shared ... -lZEP -o zepei.dll), and checks
what a Windows user sees: the usage text, listings of backslash wildcard
tokens, packing and reading back byte for byte, the reports in both modes,
and refusals of inputs that only Windows has. One PASS or FAIL line per
case, then "N passed, N failed"; the status is 1 when anything failed.

    tests/win/run_win_tests.py DIR

DIR is a build directory or an unpacked Windows zip (bin/, lib/, include/).
The consumer project of the package tests is cross-built against DIR's
CMake package and filled by TARVEK_HOST_TOOL, a tarvek built for this host.
wine keeps its prefix in TARVEK_WINEPREFIX, else in DIR/wineprefix.
"""

import os
import random
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
CC = "x86_64-w64-mingw32-gcc"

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


def make_home(root):
    home = os.path.join(root, "home")
    for rel, data in HOME_FILES.items():
        write(os.path.join(home, rel), data)
    return home


def test_usage(w, root):
    expected = read(os.path.join(SOURCE, "tests", "data", "usage.txt"))
    exe = os.path.join(w.bin, "tarvek.exe")
    # wine starts a program under its full Windows path: that is the name as
    # started, and %s shows it; the Windows example line names tarvek.exe
    # itself.
    name = win(exe).encode()
    want = expected.replace(b"/opt/velmar/bin/tarvek", name)
    for args in ([], ["-x"], ["c"], ["-"]):
        rc, out, err = w.tarvek(args, root)
        check("usage text byte for byte, args %r" % args,
              out == want and rc == 255 and err == b"",
              "status %d\n%s" % (rc, out.decode(errors="replace")))


def test_directory_mode(w, home):
    env = {"VELMAR_HOME": win(home)}
    want = listing(EXPECTED_LISTING)
    for label, tokens in (("backslash", WINDOWS_TOKENS),
                          ("forward slash", WINDOWS_TOKENS.replace("\\", "/"))):
        rc, out, err = w.tarvek(["-d", tokens, ".msb .nlb .dat"], home, env)
        check("-d wildcard tokens with %s separators: skip list, time-zone rule" % label,
              rc == 0 and out == want,
              "status %d\n%s\n--- wanted\n%s" % (rc, out.decode(errors="replace"),
                                                 want.decode()))
    rc, out, _ = w.tarvek(["-d", "velcore\\zoneinfo"], home, env)
    check("-d velcore\\zoneinfo lists the two time-zone files in use",
          rc == 0 and out == listing(EXPECTED_LISTING[5:7]), out.decode(errors="replace"))
    rc, out, _ = w.tarvek(["-d", "nls\\data precomp\\mesg\\sqlus.msb"], home, env)
    check("-d on a plain directory token and a file token",
          rc == 0 and out == listing([("nls\\data\\sub\\z.nlb", 6), ("nls\\data\\x.nlb", 5),
                                      ("precomp\\mesg\\sqlus.msb", 6)]),
          out.decode(errors="replace"))
    loop = os.path.join(os.path.dirname(home), "loop")
    write(os.path.join(loop, "d", "a.msb"), b"a")
    os.symlink("../d", os.path.join(loop, "d", "back"))
    rc, out, _ = w.tarvek(["-d", "d\\*"], loop, env)
    check("-d through a directory link back to its parent ends, the file once",
          rc == 0 and out == listing([("d\\a.msb", 1)]), out.decode(errors="replace"))
    rc, out, _ = w.tarvek(["-d", "missing\\*.msb network\\mesg\\a.msb"], home, env)
    text = out.decode(errors="replace")
    check("-d on a missing directory prints its error block and goes on",
          rc == 0 and "VEL-27300: opendir failed, E3" in text and
          "VEL-27303: missing\\*.msb" in text and
          text.endswith(listing([("network\\mesg\\a.msb", 3)]).decode()), text)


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


def test_pack_and_read_back(w, home, root):
    work = os.path.join(root, "pack")
    library, log = pack(w, home, work, PACK_TOKENS)
    check("-c, x86_64-w64-mingw32-gcc -shared, -s on the Windows tokens", library, log)
    if not library:
        return None
    files = {}
    for path, _ in EXPECTED_LISTING:
        files[path] = read(os.path.join(home, path.replace("\\", "/")))
    files["big\\huge.msb"] = HOME_FILES["big/huge.msb"]
    deep = "\\".join(["long"] + LONG_DIRS + ["deep.msb"])
    files[deep] = b"deep down"
    check("the packed tree holds a path longer than MAX_PATH",
          len(win(os.path.join(home, deep.replace("\\", "/")))) > 260 and
          ('"%s", size = 9' % deep) in log, log)
    problems = read_back(w, library, files, work)
    check("zepcat reads every file back byte-identical (a 3 MiB file, CR LF, "
          "NUL, ^Z, UTF-8 name)", not problems, "\n".join(problems))
    rc, out, _ = w.zepcat(["-L", win(library), "network/mesg/a.msb"], work)
    check("zepcat takes / in a name as the separator", rc == 0 and out == b"aaa",
          "status %d %r" % (rc, out))
    return library


def test_worked_example(w, root):
    home = os.path.join(root, "example")
    write(os.path.join(home, "m", "zz.msb"), b"five!")
    write(os.path.join(home, "m", "a.msb"), b"thirteen byte")
    for rel in ("tzsmall.dat", "tzlarge.dat"):
        write(os.path.join(home, "velcore", "zoneinfo", rel), b"tz")
    library, log = pack(w, home, os.path.join(root, "example-out"), "m\\zz.msb m\\a.msb")
    want = ('"m\\a.msb", size = 13\n"m\\zz.msb", size = 5\n'
            "totalBytes = 112, arrSize = 28 File=2\n"
            "totalBytes rsvd = 112, arrSize rsvd =28, Files rsvd = 2\n")
    check("worked example: store log of m\\a.msb (13) and m\\zz.msb (5), 112 bytes",
          library is not None and log == want, log)
    if library:
        problems = read_back(w, library, {"m\\zz.msb": b"five!",
                                          "m\\a.msb": b"thirteen byte"}, root)
        check("worked example: both files read back", not problems, "\n".join(problems))
        data = read(library)
        marker = bytes.fromhex("DDDEC697ACD7E8AE0000A8ED01000000")
        at = data.find(marker)
        records = data[at + 32:at + 64] if at >= 0 else b""
        words = [int.from_bytes(records[i:i + 4], "little") for i in range(0, len(records), 4)]
        check("worked example: records in the built ZEP data library",
              words == [56, 32, 13, 0, 72, 40, 5, 0], words)
        rc, out, err = w.zepcat(["-L", win(library), "-k"], root)
        check("zepcat -k accepts the packed library", rc == 0 and out.startswith(b"ok"),
              "status %d %r %r" % (rc, out, err))
        # Damaged copies: the file cut short, a record's name offset far
        # outside the buffer. Each is refused with a message, never a crash.
        cut = os.path.join(root, "cut.dll")
        write(cut, data[:len(data) // 2])
        bad = bytearray(data)
        bad[at + 36:at + 40] = (0x10000000).to_bytes(4, "little")
        wrong = os.path.join(root, "wrong.dll")
        write(wrong, bytes(bad))
        for label, path, words_ in (("cut short", cut, "damaged library file"),
                                    ("with a name offset outside the buffer", wrong,
                                     "lies outside")):
            rc, out, err = w.zepcat(["-L", win(path), "-l"], root)
            text = err.decode(errors="replace")
            check("zepcat refuses a data library %s" % label,
                  rc == 1 and out == b"" and words_ in text, "status %d %s" % (rc, text))


def test_reading(w, root):
    """Two libraries with one prefix through the handle calls of ZEP.dll;
    zepcat -x and --compare."""
    libraries = []
    for n in (1, 2):
        home = os.path.join(root, "read%d" % n)
        write(os.path.join(home, "m", "a.msb"), b"first" if n == 1 else b"second")
        write(os.path.join(home, "m", "sub", "b.msb"), content(70000, n))
        for rel in ("tzsmall.dat", "tzlarge.dat"):
            write(os.path.join(home, "velcore", "zoneinfo", rel), b"tz")
        library, log = pack(w, home, os.path.join(root, "read%d-out" % n), "m")
        check("reading: library %d packed" % n, library, log)
        if not library:
            return
        libraries.append((home, library))
    exe = os.path.join(root, "read_handles.exe")
    p = subprocess.run([CC, "-municode", "-O2", "-I", os.path.join(w.build, "include"), "-o", exe,
                        os.path.join(HERE, "helpers", "read_handles.c"),
                        "-L", os.path.join(w.build, "lib"), "-lZEP"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    shutil.copy(os.path.join(w.bin, "ZEP.dll"), root)
    check("reading: the handle helper builds", p.returncode == 0, p.stdout.decode(errors="replace"))
    rc, out, err = w.run(exe, [win(libraries[0][1]), win(libraries[1][1]), "M/A.MSB"], root)
    want = "".join("%s first 2 first\n%s second 2 second\n%s second-after-close 2 second\n"
                   "%s check 0\n" % ((call,) * 4) for call in ("open", "map"))
    check("handle calls: two libraries with one prefix at once, loaded and mapped",
          rc == 0 and out.decode(errors="replace").replace("\r\n", "\n") == want,
          "status %d\n%s%s" % (rc, out.decode(errors="replace"), err.decode(errors="replace")))

    home, library = libraries[0]
    dest = os.path.join(root, "extracted")
    rc, out, err = w.zepcat(["-L", win(library), "-x", win(dest)], root)
    same = all(read(os.path.join(dest, "m", *rel)) == read(os.path.join(home, "m", *rel))
               for rel in (["a.msb"], ["sub", "b.msb"])) if rc == 0 else False
    check("zepcat -x writes every file back byte-identical", same,
          "status %d %s" % (rc, err.decode(errors="replace")))
    write(os.path.join(dest, "m", "a.msb"), b"mine")
    rc, out, err = w.zepcat(["-L", win(library), "-x", win(dest)], root)
    check("zepcat -x does not overwrite without -f",
          rc == 1 and read(os.path.join(dest, "m", "a.msb")) == b"mine" and
          b"not overwritten" in err, "status %d %s" % (rc, err.decode(errors="replace")))
    rc, out, err = w.zepcat(["-L", win(library), "-x", win(dest), "-f"], root)
    check("zepcat -x -f overwrites", rc == 0 and read(os.path.join(dest, "m", "a.msb")) == b"first",
          "status %d %s" % (rc, err.decode(errors="replace")))

    env = {"VELMAR_HOME": win(home)}
    rc, out, err = w.zepcat(["-L", win(library), "--compare", win(home), "m"], root, env)
    check("zepcat --compare: the same tree, status 0 and no output", rc == 0 and out == b"",
          "status %d %r %s" % (rc, out, err.decode(errors="replace")))
    write(os.path.join(home, "m", "a.msb"), b"edited")
    write(os.path.join(home, "m", "new.msb"), b"new")
    os.remove(os.path.join(home, "m", "sub", "b.msb"))
    rc, out, err = w.zepcat(["-L", win(library), "--compare", win(home), "m"], root, env)
    want = b"M m\\a.msb\n+ m\\new.msb\n- m\\sub\\b.msb\n"
    check("zepcat --compare: an edited, a grown and a shrunk tree, status 1",
          rc == 1 and out.replace(b"\r\n", b"\n") == want,
          "status %d %r %s" % (rc, out, err.decode(errors="replace")))


def report_lines(out):
    return out.decode(errors="replace").split("\n")


def test_reports(w, home, library, root):
    env = {"VELMAR_HOME": win(home)}
    zone = win(os.path.join(home, "velcore", "zoneinfo"))
    for switch, small, large in (("-v", zone + "\\tzsmall.dat", zone + "\\tzlarge.dat"),
                                 ("-t", "tzsmall.dat", "tzlarge.dat")):
        rc, out, _ = w.tarvek([switch], home, env)
        text = out.decode(errors="replace")
        ok = (rc == 0 and re.search(r"\nsystem name = Windows_NT\nrelease = [0-9.]+\n"
                                    r"machine = AMD64\n\n\nTIMEZONE INFORMATION\n", text)
              and "velmar_home" not in text and "node name" not in text and
              text.endswith("Operating in VELMAR_HOME environment.\n\n"
                            "Small timezone file = %s\nLarge timezone file = %s\n\n"
                            % (small, large)))
        check("%s in home-directory mode" % switch, ok, text)

    if not library:
        check("reports in data-library mode", False, "no packed library")
        return
    # zepei.dll beside the executable, as an installed client has it.
    stage = os.path.join(root, "stage")
    os.makedirs(stage, exist_ok=True)
    for f in ("tarvek.exe", "ZEP.dll"):
        shutil.copy(os.path.join(w.bin, f), stage)
    shutil.copy(library, os.path.join(stage, "zepei.dll"))
    elsewhere = os.path.join(root, "elsewhere")
    os.makedirs(elsewhere, exist_ok=True)
    # zepei.dll in a directory on PATH.
    pathdir = os.path.join(root, "on-path")
    os.makedirs(pathdir, exist_ok=True)
    shutil.copy(library, os.path.join(pathdir, "zepei.dll"))
    # zepei.dll in the current directory only: never loaded from there.
    shutil.copy(library, os.path.join(elsewhere, "zepei.dll"))
    rc, out, _ = w.tarvek(["-t"], elsewhere, {"VELMAR_HOME": win(home)})
    os.remove(os.path.join(elsewhere, "zepei.dll"))
    text = out.decode(errors="replace")
    check("-t ignores a zepei.dll in the current directory",
          rc == 0 and "Operating in VELMAR_HOME environment." in text, text)
    for label, exe, extra in (
            ("beside the exe", os.path.join(stage, "tarvek.exe"), {}),
            ("on PATH", os.path.join(w.bin, "tarvek.exe"), {"WINEPATH": win(pathdir)})):
        for switch, small, large, tail in (
                ("-v", "velcore\\zoneinfo\\tzsmall.dat", "velcore\\zoneinfo\\tzlarge.dat",
                 "This runtime is part of tarvek"),
                ("-t", "tzsmall.dat", "tzlarge.dat", "")):
            e = dict(extra)
            rc, out, _ = w.tarvek([switch], elsewhere, e, exe=exe)
            text = out.decode(errors="replace")
            ok = (rc == 0 and "Operating in Pellum Client mode.\n\n"
                  "Small timezone file = %s\nLarge timezone file = %s\n\n%s"
                  % (small, large, tail) in text and
                  (switch == "-v" or "licence" not in text))
            check("%s in data-library mode, zepei.dll %s" % (switch, label), ok, text)


def test_bad_inputs(w, home, root, tools):
    env = {"VELMAR_HOME": win(home)}
    tokens = "m\\zz.msb m\\a.msb"
    src = os.path.join(root, "bad")
    shome = os.path.join(src, "home")
    write(os.path.join(shome, "m", "zz.msb"), b"five!")
    write(os.path.join(shome, "m", "a.msb"), b"thirteen byte")
    for rel in ("tzsmall.dat", "tzlarge.dat"):
        write(os.path.join(shome, "velcore", "zoneinfo", rel), b"tz")
    senv = {"VELMAR_HOME": win(shome)}
    rc, out, _ = w.tarvek(["-c", tokens], shome, senv)
    write(os.path.join(src, "zepei.c"), out)
    rc, text = compile_library(w.build, os.path.join(src, "zepei.c"),
                               os.path.join(src, "fresh.dll"))
    check("a library to refuse stores on is built", rc == 0, text)
    fresh = read(os.path.join(src, "fresh.dll"))

    # A read-only library: the store is refused and nothing changes.
    ro = os.path.join(src, "readonly.dll")
    write(ro, fresh)
    os.chmod(ro, 0o444)
    rc, out, _ = w.tarvek(["-s", win(ro), tokens], shome, senv)
    text = out.decode(errors="replace")
    check("-s on a read-only library: refused, status 1, library unchanged",
          rc == 1 and text.startswith("Error: can't write to %s\n" % win(ro)) and
          "VEL-27300: open failed, E5" in text and read(ro) == fresh, text)
    os.chmod(ro, 0o644)

    # A library that another process has loaded: Windows lets nobody write
    # or delete it, but the store replaces it whole, and the process keeps
    # reading the copy it has loaded.
    held_dir = os.path.join(src, "held")
    held_home = os.path.join(held_dir, "home")
    shutil.copytree(shome, held_home)
    library, log = pack(w, held_home, held_dir, tokens)
    check("a library for another process to load is packed", library is not None, log)
    if library:
        stop = os.path.join(held_dir, "stop")
        holder = w.start(tools["hold"], [win(library), win(stop)], held_dir,
                         {"WINEPATH": win(w.bin)})
        line = first_line(holder, 120)
        write(os.path.join(held_home, "m", "a.msb"), b"THIRTEEN BYTE")
        rc, out, _ = w.tarvek(["-s", win(library), tokens], held_home,
                              {"VELMAR_HOME": win(held_home)})
        text = out.decode(errors="replace")
        write(stop, b"")
        try:
            held_out, held_err = holder.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(holder.pid, 9)
            raise WineHang("the program that holds the library did not end")
        problems = read_back(w, library, {"m\\zz.msb": b"five!",
                                          "m\\a.msb": b"THIRTEEN BYTE"}, held_dir)
        seen = held_out.decode(errors="replace").replace("\r\n", "\n")
        check("-s replaces a library that another process has loaded",
              line.strip() == b"loaded" and rc == 0 and not problems,
              "holder said %r\nstatus %d\n%s\n%s" % (line, rc, text, "\n".join(problems)))
        check("the process that has it loaded keeps reading its whole old copy",
              holder.returncode == 0 and
              seen == "m\\a.msb 13 thirteen byte\nm\\zz.msb 5 five!\n",
              "status %s\n%s%s" % (holder.returncode, seen, held_err.decode(errors="replace")))
        # A library set aside while it was loaded goes with the next store.
        rc, out, _ = w.tarvek(["-s", win(library), tokens], held_home,
                              {"VELMAR_HOME": win(held_home)})
        left = [f for f in os.listdir(held_dir) if ".tarvek" in f]
        check("no copy and no set-aside library is left behind",
              rc == 0 and not left, "status %d, left %r" % (rc, left))

    # An argument that has no UTF-8 form: an unpaired surrogate, passed by a
    # Windows parent through CreateProcessW.
    rc, out, err = w.run(tools["spawn"], [win(os.path.join(w.bin, "tarvek.exe"))], shome, senv)
    text = out.decode(errors="replace")
    check("an argument with an unpaired surrogate: clear error, status 1",
          rc == 1 and text == "Error: an argument of the command line has no UTF-8 form\n",
          "status %d\n%s%s" % (rc, text, err.decode(errors="replace")))

    # A device among the data files is refused by name, never read.
    rc, out, _ = w.tarvek(["-c", "NUL " + tokens], shome, senv)
    text = out.decode(errors="replace")
    check("-c with the NUL device among the data files: refused, status 1",
          rc == 1 and text.startswith("Error: Cannot read NUL\n") and
          "name Windows reserves" in text and "VEL-27303: NUL\n" in text,
          "status %d\n%s" % (rc, text[-500:]))

    rc, out, _ = w.tarvek(["-s", "NUL", tokens], shome, senv)
    check("-s on the NUL device: refused as no regular file, status 1",
          rc == 1 and out == b"Error: NUL is a character device, not a regular file\n",
          "status %d\n%s" % (rc, out.decode(errors="replace")))

    # A store that fails leaves the library as it was and no copy beside it.
    failing = os.path.join(src, "failing")
    os.makedirs(failing)
    write(os.path.join(failing, "zepei.dll"), fresh)
    rc, out, _ = w.tarvek(["-s", win(os.path.join(failing, "zepei.dll")),
                           tokens + " m\\a.msb"], shome, senv)
    check("a refused store (one file more than reserved) changes nothing, leaves nothing",
          rc == 1 and read(os.path.join(failing, "zepei.dll")) == fresh and
          os.listdir(failing) == ["zepei.dll"],
          "status %d, files %r\n%s" % (rc, os.listdir(failing), out.decode(errors="replace")))

    # Paths longer than the tool's 8192-byte buffer end the run.
    rc, out, _ = w.tarvek(["-d", "x" * 8192], shome, senv)
    check("-d with a path list of 8192 bytes: precondition report, status 2",
          rc == 2 and out == b"", "status %d" % rc)


def cross_build(args, cwd, timeout=600):
    p = subprocess.run(["cmake"] + args, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace")


def test_cross_built_consumer(w, root, host_tool):
    """The consumer project of the package tests, cross-built for Windows
    against this build's package: tarvek_pack_data_library() links
    zepei.dll with mingw-w64 and the host's tarvek fills it."""
    if not host_tool:
        check("a cross-built consumer project packs zepei.dll", False,
              "TARVEK_HOST_TOOL names no tarvek built for this host")
        return
    work = os.path.join(root, "consumer")
    project = os.path.join(work, "project")
    shutil.copytree(os.path.join(SOURCE, "tests", "e2e", "package_consumer"), project)
    shutil.copytree(os.path.join(SOURCE, "examples", "home"), os.path.join(project, "home"))
    home = os.path.join(project, "home")
    build = os.path.join(work, "build")
    toolchain = os.path.join(SOURCE, "cmake", "mingw-w64-x86_64.cmake")
    package = ["-Dtarvek_DIR=" + os.path.join(w.build, "lib", "cmake", "tarvek")]
    configure = ["-S", project, "--toolchain", toolchain, "-G", "Ninja"] + package

    # The package's own tool is a Windows program: the project must name the
    # host's, and is told so at configure time.
    for label, tool, words in (
            ("no host tarvek given", [], "TARVEK_EXECUTABLE is not set"),
            ("tarvek.exe given", ["-DTARVEK_EXECUTABLE=" + os.path.join(w.bin, "tarvek.exe")],
             "is a Windows program, which this host cannot run")):
        rc, out = cross_build(configure + ["-B", os.path.join(work, "wrong")] + tool, work)
        check("cross build with %s: a configure error" % label, rc != 0 and words in out, out)
        shutil.rmtree(os.path.join(work, "wrong"), ignore_errors=True)

    rc, out = cross_build(configure + ["-B", build, "-DTARVEK_EXECUTABLE=" + host_tool], work)
    if rc == 0:
        rc, more = cross_build(["--build", build], work)
        out += more
    library = os.path.join(build, "zepei.dll")
    check("cross build of the consumer project: zepei.dll, filled by the host's tarvek",
          rc == 0 and os.path.isfile(library) and
          not os.path.exists(os.path.join(build, "libzepei.dll")), out)
    if rc != 0:
        return
    packed = ["rdbms\\mesg\\velfr.msb", "rdbms\\mesg\\velus.msb",
              "velcore\\zoneinfo\\tzlarge.dat", "velcore\\zoneinfo\\tzsmall.dat"]

    def files():
        return {name: read(os.path.join(home, name.replace("\\", "/"))) for name in packed}

    rc, out, err = w.zepcat(["-L", win(library), "-k"], work)
    check("zepcat.exe -k accepts the cross-built zepei.dll", rc == 0 and out.startswith(b"ok"),
          "status %d %r %r" % (rc, out, err))
    problems = read_back(w, library, files(), work)
    check("zepcat.exe lists and reads every file of zepei.dll by its Windows name",
          not problems, "\n".join(problems))

    # An edit that keeps the number of files: the store alone, no compile
    # and no link, and the edit reaches the library.
    edited = os.path.join(home, "rdbms", "mesg", "velus.msb")
    data = bytearray(read(edited))
    data[0] ^= 0x20
    write(edited, bytes(data))
    later = time.time() + 2
    os.utime(edited, (later, later))
    rc, out = cross_build(["--build", build], work)
    check("an edit is repacked by the store alone",
          rc == 0 and "tarvek -s zepei.dll" in out and
          not re.search(r"Building C|Linking C", out), out)
    problems = read_back(w, library, files(), work)
    check("zepcat.exe reads the edited file back from zepei.dll", not problems,
          "\n".join(problems))
    rc, out = cross_build(["--build", build], work)
    check("the build after the edit does nothing",
          rc == 0 and not re.search(r"tarvek|Building|Linking", out), out)


# --- Names Windows reserves, the store under kills and on a full disk, the
# loader's search, and output errors.

# (what lies under the home, the token, a path the refusal names). Every one
# of these names opens something else than the file a listing shows, or
# nothing: a device, or the name with its trailing dots and blanks cut.
RESERVED_NAMES = [
    ("r/CON/x.msb", "r", "r\\CON"),
    ("r/con.d/x.msb", "r", "r\\con.d"),
    ("r/LPT1/x.msb", "r", "r\\LPT1"),
    ("r/CONIN$/x.msb", "r", "r\\CONIN$"),
    ("r/CON /x.msb", "r", "r\\CON "),
    ("r/nul.txt", "r", "r\\nul.txt"),
    ("r/COM9.msb", "r", "r\\COM9.msb"),
    ("r/s /y.msb", "r", "r\\s "),
    ("r/d./y.msb", "r", "r\\d."),
    ("r/dot.msb.", "r", "r\\dot.msb."),
    ("r/sp.msb ", "r", "r\\sp.msb "),
    ("r/ok.msb", "r\\AUX\\x.msb", "r\\AUX\\x.msb"),
    ("r/ok.msb", "CONOUT$", "CONOUT$"),
]


def test_reserved_names(w, root):
    base = os.path.join(root, "reserved")
    for i, (rel, token, named) in enumerate(RESERVED_NAMES):
        home = os.path.join(base, str(i))
        write(os.path.join(home, rel), b"x")
        write(os.path.join(home, "r", "ok", "o.msb"), b"o")
        env = {"VELMAR_HOME": win(home)}
        rc, out, _ = w.tarvek(["-d", token], home, env)
        text = out.decode(errors="replace")
        check("-d %s with %r beside it: refused, names %s, status 1" % (token, rel, named),
              rc == 1 and named in text and "name Windows reserves" in text, 
              "status %d\n%s" % (rc, text))
    # The packing modes refuse through the same walk.
    home = os.path.join(base, "0")
    env = {"VELMAR_HOME": win(home)}
    for mode in ("-c", "-s"):
        args = [mode, "r"] if mode == "-c" else [mode, "none.dll", "r"]
        rc, out, _ = w.tarvek(args, home, env)
        text = out.decode(errors="replace")
        check("%s on a tree holding CON: refused before anything is written, status 1"
              % mode, rc == 1 and "r\\CON" in text and "#include" not in text and
              not os.path.exists(os.path.join(home, "none.dll")), "status %d\n%s" % (rc, text))

    # One file under two spellings is packed once or refused, never twice.
    home = os.path.join(base, "two")
    write(os.path.join(home, "one", "ok.msb"), b"ok")
    env = {"VELMAR_HOME": win(home)}
    for tokens in ("one\\ok.msb .\\one\\ok.msb", "one\\ok.msb one\\..\\one\\ok.msb"):
        rc, out, _ = w.tarvek(["-c", tokens], home, env)
        text = out.decode(errors="replace")
        check("-c %s: one file under two names refused, status 1" % tokens,
              rc == 1 and "are one file under two names" in text,
              "status %d\n%s" % (rc, text[-600:]))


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


def test_killed_stores(w, root, tools):
    """Stores onto a loaded library, killed at random moments."""
    work = os.path.join(root, "kills")
    home = big_home(work, 24 * 1024 * 1024)
    tokens = "m\\*.msb"
    library, log = pack(w, home, work, tokens)
    check("a 24 MiB library for the kill loop is packed", library is not None, log)
    if not library:
        return
    env = {"VELMAR_HOME": win(home)}
    stop = os.path.join(work, "stop")
    holder, loaded = hold(w, tools, library, stop, work)
    check("another process has the library loaded", loaded)
    # How long an unkilled store takes here, to spread the kills over it.
    began = time.time()
    w.tarvek(["-s", win(library), tokens], home, env)
    span = time.time() - began
    # wine can neither replace nor delete a loaded library: the store set it
    # aside, and it stays, renamed, while it is loaded.
    two_step = any("tarvek-gone" in f for f in leftovers(work))
    kills = int(os.environ.get("TARVEK_WIN_KILLS", "30"))
    rng = random.Random(20)
    missing_at_kill = missing_after = 0
    for i in range(kills):
        write(os.path.join(home, "m", "small.msb"), b"sm%03d" % (i % 1000))
        p = w.start(os.path.join(w.bin, "tarvek.exe"), ["-s", win(library), tokens], home, env)
        time.sleep(rng.uniform(0.2, 1.0) * span)
        os.killpg(p.pid, 9)
        p.communicate()
        if not os.path.exists(library):
            missing_at_kill += 1
            # The runtime's open puts back what the killed store set aside.
            w.zepcat(["-L", win(library), "-l"], work)
            if not os.path.exists(library):
                missing_after += 1
    if os.environ.get("TARVEK_WIN_KILLS"):
        print("  %d kills over %.2f s stores (set aside in two renames: %s): "
              "%d left the name free, %d left no library"
              % (kills, span, two_step, missing_at_kill, missing_after))
    check("%d killed stores onto a loaded library: a library is always there "
          "(%d found the name free, put back by the next open)"
          % (kills, missing_at_kill), missing_after == 0,
          "%d runs with no library" % missing_after)
    write(os.path.join(home, "m", "small.msb"), b"final")
    rc, out, _ = w.tarvek(["-s", win(library), tokens], home, env)
    release(holder, stop)
    problems = read_back(w, library, {"m\\big.msb": read(os.path.join(home, "m", "big.msb")),
                                      "m\\small.msb": b"final"}, work)
    rc2, _, _ = w.tarvek(["-s", win(library), tokens], home, env)
    left = leftovers(work)
    check("a store after the kills replaces the library and removes every copy "
          "and set-aside file the kills left", rc == 0 and rc2 == 0 and not problems
          and not left, "status %d %d, left %r\n%s\n%s"
          % (rc, rc2, left, out.decode(errors="replace"), "\n".join(problems)))


def test_set_aside_restored(w, root):
    """A store killed between its two renames leaves the library set aside:
    the next open and the next store put it back."""
    work = os.path.join(root, "aside")
    home = big_home(work, 1000)
    tokens = "m\\*.msb"
    library, log = pack(w, home, work, tokens)
    if not library:
        check("a library to set aside is packed", False, log)
        return
    env = {"VELMAR_HOME": win(home)}
    packed = read(library)
    aside = os.path.join(work, ".zepei.dll.tarvek-old-a1b2c3")
    copy = os.path.join(work, ".zepei.dll.tarvek-d4e5f6")
    for label, run in (("zepcat -L", lambda: w.zepcat(["-L", win(library), "-l"], work)),
                       ("-s", lambda: w.tarvek(["-s", win(library), tokens], home, env))):
        os.rename(library, aside)
        write(copy, b"an unfinished copy")
        rc, out, _ = run()
        check("%s after a store killed between its renames: library put back" % label,
              rc == 0 and os.path.exists(library) and
              (label == "-s" or read(library) == packed) and not os.path.exists(aside),
              "status %d, files %r\n%s" % (rc, os.listdir(work), out.decode(errors="replace")))
    check("the store removed the copy the killed store left", not leftovers(work),
          "left %r" % leftovers(work))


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


def test_library_rebuilt_during_store(w, root):
    """A library that another build puts in place while a store runs is kept
    as it is: the store fails with status 1, says so and leaves no copy. The
    test build of ZEP.dll, beside a copy of the tool, runs the rebuild once
    the store's copy of the library is made."""
    work = os.path.join(root, "rebuilt")
    home = big_home(work, 1000)
    tokens = "m\\*.msb"
    library, log = pack(w, home, work, tokens)
    if not library:
        check("a library to rebuild is packed", False, log)
        return
    tool = fault_tool(w, work)
    if not tool:
        return
    rebuilt = read(library) + b"rebuilt"
    write(os.path.join(work, "rebuilt.dll"), rebuilt)
    # Relative names: the hook's command line passes through the ANSI code
    # page, which cannot hold every letter of the test's directory.
    env = {"VELMAR_HOME": win(home),
           "ZEP_HOOK": "replace-begun:del ..\\zepei.dll && ren ..\\rebuilt.dll zepei.dll"}
    rc, out, err = w.tarvek(["-s", library_arg(library, home), tokens], home, env,
                            exe=tool)
    text = out.decode(errors="replace")
    check("-s over a library rebuilt meanwhile: status 1 and the message",
          rc == 1 and text.replace("\r\n", "\n").endswith(
              "\nError: ..\\zepei.dll was replaced while it was being stored; "
              "the file now there is kept as it is\n"),
          "status %d\n%s%s" % (rc, text[-1500:], err.decode(errors="replace")[-1500:]))
    check("the rebuilt library is kept as it is", read(library) == rebuilt)
    check("the store left no copy", not leftovers(work), "left %r" % leftovers(work))


def test_injected_write_faults(w, root):
    """Each write of a store failed in turn by the test build of ZEP.dll:
    status 1 with an "Error: " line, the library exactly as the compiler
    left it and no copy beside it."""
    work = os.path.join(root, "faults")
    home = big_home(work, 5000)
    tokens = "m\\*.msb"
    env = {"VELMAR_HOME": win(home)}
    source = os.path.join(work, "zepei.c")
    library = os.path.join(work, "zepei.dll")
    rc, out, _ = w.tarvek(["-c", tokens], home, env)
    write(source, out)
    rc, text = (rc, "-c failed") if rc else compile_library(w.build, source, library)
    check("a library for the injected faults is compiled", rc == 0, text)
    tool = fault_tool(w, work)
    if rc or not tool:
        return
    pristine = read(library)
    injected = 0
    for n in range(1, 40):
        env["ZEP_FAULT"] = "write:%d" % n
        rc, out, err = w.tarvek(["-s", library_arg(library, home), tokens], home, env,
                                exe=tool)
        if b"zep: fault injected" not in err:
            check("-s with no write left to fail stores the library", rc == 0,
                  "status %d\n%s" % (rc, out.decode(errors="replace")))
            break
        injected += 1
        text = out.decode(errors="replace")
        check("-s with write %d failed: status 1, an error, the library unchanged, "
              "no copy" % n,
              rc == 1 and "Error: " in text and read(library) == pristine and
              not leftovers(work),
              "status %d, files %r\n%s" % (rc, leftovers(work), text[-1500:]))
    check("the test build failed writes of the store", injected > 2, "%d" % injected)


def test_failed_store_leaves_nothing(w, root):
    """A store that runs out of disk leaves its library as it was, no copy,
    an error naming the full disk and status 1. The attributes of the
    library stay on a store that succeeds."""
    work = os.path.join(root, "full")
    home = big_home(work, 8 * 1024 * 1024)
    tokens = "m\\*.msb"
    library, log = pack(w, home, work, tokens)
    if not library:
        check("a library for the disk-full store is packed", False, log)
        return
    env = {"VELMAR_HOME": win(home)}
    # wine keeps the system attribute of a file and shows any file whose name
    # begins with a dot as hidden, and no other: the system one stands for
    # the attributes the store carries over.
    w.run("cmd", ["/c", "attrib", "+s", win(library)], work)
    rc, out, _ = w.tarvek(["-s", win(library), tokens], home, env)
    rc2, out2, _ = w.run("cmd", ["/c", "attrib", win(library)], work)
    flags = out2.decode(errors="replace").split(win(library))[0]
    check("a store keeps the library's attributes (system)",
          rc == 0 and "S" in flags, "status %d, attrib says %r" % (rc, out2))
    w.run("cmd", ["/c", "attrib", "-s", win(library)], work)
    if os.geteuid() != 0:
        print("SKIP the disk-full store: mounting a small tmpfs needs root")
        return
    disk = os.path.join(work, "disk")
    os.makedirs(disk)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12m", "tmpfs", disk]).returncode:
        print("SKIP the disk-full store: tmpfs cannot be mounted here")
        return
    try:
        small = os.path.join(disk, "zepei.dll")
        shutil.copy(library, small)
        before = read(small)
        rc, out, _ = w.tarvek(["-s", win(small), tokens], home, env)
        text = out.decode(errors="replace")
        check("-s on a full disk: status 1, the error says the disk is full, "
              "library unchanged, no copy left",
              rc == 1 and re.search(r"E(112|39)\b", text) and read(small) == before
              and os.listdir(disk) == ["zepei.dll"],
              "status %d, files %r\n%s" % (rc, os.listdir(disk), text))
    finally:
        subprocess.run(["umount", disk])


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


def test_planted_library(w, root):
    """A zepei.dll in the current directory is never loaded, even with the
    current directory on PATH as a relative entry."""
    work = os.path.join(root, "planted")
    os.makedirs(work)
    source = os.path.join(work, "planted.c")
    write(source, PLANTED)
    p = subprocess.run([CC, "-shared", "-o", os.path.join(work, "zepei.dll"), source],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode:
        check("the planted library is built", False, p.stdout)
        return
    env = {"WINEPATH": ".;sub"}
    for label, run in (("tarvek -v", lambda: w.tarvek(["-v"], work, env)),
                       ("tarvek -t", lambda: w.tarvek(["-t"], work, env)),
                       ("zepcat -l", lambda: w.zepcat(["-l"], work, env))):
        run()
        ran = os.path.exists(os.path.join(work, "planted-ran"))
        check("%s with PATH=.;sub never runs a zepei.dll of the current directory"
              % label, not ran)
        if ran:
            os.remove(os.path.join(work, "planted-ran"))


def test_stdout_errors(w, root):
    """A write to standard output that fails ends with status 1 and says so."""
    work = os.path.join(root, "stdout")
    home = big_home(work, 100)
    env = {"VELMAR_HOME": win(home)}
    library, log = pack(w, home, work, "m\\*.msb")
    if not library:
        check("a library for zepcat's output is packed", False, log)
        return
    cases = [("tarvek -d", os.path.join(w.bin, "tarvek.exe"), ["-d", "m"]),
             ("zepcat -l", os.path.join(w.bin, "zepcat.exe"), ["-L", win(library), "-l"]),
             ("zepcat NAME", os.path.join(w.bin, "zepcat.exe"),
              ["-L", win(library), "m\\big.msb"])]
    for label, exe, args in cases:
        with open("/dev/full", "wb") as full:
            p = subprocess.run([w.wine, exe] + args, cwd=home, env=w._env(env),
                               stdin=subprocess.DEVNULL, stdout=full,
                               stderr=subprocess.PIPE, timeout=120)
        err = p.stderr.decode(errors="replace")
        # zepcat names the file it could not write; tarvek the cause.
        cause = "No space left on device" in err or label.startswith("zepcat")
        check("%s onto a full device: status 1 and a message saying why" % label,
              p.returncode == 1 and err.strip() != "" and cause,
              "status %d\n%s" % (p.returncode, err))


def test_drive_relative_home(w, root):
    """VELMAR_HOME=Z: is the current directory on drive Z:, as for any path."""
    home = big_home(os.path.join(root, "drive"), 10)
    rc, out, _ = w.tarvek(["-t"], home, {"VELMAR_HOME": "Z:"})
    text = out.decode(errors="replace")
    check("-t with VELMAR_HOME=Z: run in the home finds its time-zone files",
          rc == 0 and "Small timezone file = tzsmall.dat" in text, "status %d\n%s" % (rc, text))


class Pe:
    """Offsets of the parts of a PE32+ file that the loader acts on."""

    def __init__(self, data):
        u16 = lambda at: int.from_bytes(data[at:at + 2], "little")
        u32 = lambda at: int.from_bytes(data[at:at + 4], "little")
        self.data = data
        self.nt = u32(0x3C)
        self.file_header = self.nt + 4
        self.optional = self.file_header + 20
        self.sections = self.optional + u16(self.file_header + 16)
        self.count = u16(self.file_header + 2)
        self.u32 = u32

    def directory(self, index):
        """Offset in the file of data directory index's (RVA, size) pair."""
        return self.optional + 112 + 8 * index

    def section(self, index):
        return self.sections + 40 * index

    def file_offset(self, rva):
        for i in range(self.count):
            at = self.section(i)
            va, raw_size, raw = self.u32(at + 12), self.u32(at + 16), self.u32(at + 20)
            if va <= rva < va + raw_size:
                return raw + rva - va
        return None

    def inside(self, index, field):
        """Offset of a field of what data directory index points at."""
        where = self.file_offset(self.u32(self.directory(index)))
        return None if where is None else where + field


# (region, field, where in the file, value as bytes). Every one damages what
# the loader maps, relocates, imports, exports or calls before the library's
# own code runs.
def pe_mutations(pe):
    def put(value, size=4):
        return value.to_bytes(size, "little")
    base = int.from_bytes(pe.data[pe.optional + 24:pe.optional + 32], "little")
    first = pe.section(0)
    return [
        ("optional header", "ImageBase + 0x10000", pe.optional + 24, put(base + 0x10000, 8)),
        ("optional header", "ImageBase not aligned", pe.optional + 24, put(0x1234, 8)),
        ("optional header", "SectionAlignment 3", pe.optional + 32, put(3)),
        ("optional header", "FileAlignment 0", pe.optional + 36, put(0)),
        ("optional header", "SizeOfImage one page", pe.optional + 56, put(0x1000)),
        ("optional header", "SizeOfHeaders past the file", pe.optional + 60, put(0xFFFFFF00)),
        ("optional header", "entry point far away", pe.optional + 16, put(0x7FFFFF00)),
        ("optional header", "NumberOfRvaAndSizes 0xFFFF", pe.optional + 108, put(0xFFFF)),
        ("section table", "NumberOfSections 0xFFFF", pe.file_header + 2, put(0xFFFF, 2)),
        ("section table", "VirtualAddress far away", first + 12, put(0x7FFFF000)),
        ("section table", "VirtualSize 4 GiB", first + 8, put(0xFFFFFFFF)),
        ("section table", "PointerToRawData past the file", first + 20, put(0xFFFFFE00)),
        ("section table", "SizeOfRawData 2 GiB", first + 16, put(0x7FFFFE00)),
        ("export data", "directory far away", pe.directory(0), put(0x7FFFFF00)),
        ("export data", "NumberOfFunctions 2^30", pe.inside(0, 20), put(0x40000000)),
        ("export data", "AddressOfNames far away", pe.inside(0, 32), put(0x7FFFFF00)),
        ("import data", "directory far away", pe.directory(1), put(0x7FFFFF00)),
        ("import data", "first DLL name far away", pe.inside(1, 12), put(0x7FFFFF00)),
        ("import data", "first thunk table far away", pe.inside(1, 16), put(0x7FFFFF00)),
        ("relocations", "directory far away", pe.directory(5), put(0x7FFFFF00)),
        ("relocations", "first block 4 GiB long", pe.inside(5, 4), put(0xFFFFFFF0)),
        ("relocations", "first block 3 bytes long", pe.inside(5, 4), put(3)),
        ("TLS", "directory far away", pe.directory(9), put(0x7FFFFF00)),
    ]


def test_damaged_pe(w, root):
    """A library whose headers the loader would act on wrongly is refused
    unloaded (code 6, a message, status 1), never a crash or a hang."""
    work = os.path.join(root, "mutants")
    home = big_home(work, 100)
    library, log = pack(w, home, work, "m\\*.msb")
    if not library:
        check("a library to damage is packed", False, log)
        return
    pe = Pe(read(library))
    figures = {}
    # A crash ends the program at once instead of waiting in wine's debugger.
    quick = {"WINEDLLOVERRIDES": w.env["WINEDLLOVERRIDES"] + ";winedbg.exe=d"}
    for region, field, at, value in pe_mutations(pe):
        if at is None:
            continue  # the library has no such part
        mutant = bytearray(pe.data)
        mutant[at:at + len(value)] = value
        path = os.path.join(work, "mutant.dll")
        write(path, bytes(mutant))
        try:
            rc, out, err = w.run(os.path.join(w.bin, "zepcat.exe"),
                                 ["-L", win(path), "-l"], work, quick, timeout=30)
            text = err.decode(errors="replace")
            sound = rc == 0 or (rc == 1 and text.startswith("zepcat: ") and
                                "Unhandled" not in text)
        except WineHang:
            rc, text, sound = None, "hang", False
        figures.setdefault(region, [0, 0])[0 if sound else 1] += 1
        check("zepcat -l on a library with %s: %s: refused or read, no crash"
              % (region, field), sound, "status %s\n%s" % (rc, text[-800:]))
    # A file that is no library at all: the system's message, placeholders
    # filled, never a bare %1.
    path = os.path.join(work, "text.dll")
    write(path, b"MZ not a library" + bytes(200))
    rc, out, err = w.zepcat(["-L", win(path), "-l"], work)
    text = err.decode(errors="replace")
    check("zepcat -l on a file that is no library: status 1, a message without %1",
          rc == 1 and text.startswith("zepcat: ") and "%1" not in text,
          "status %d\n%s" % (rc, text))
    print("  damaged libraries by region (sound, crashed or hung): %s"
          % ", ".join("%s %d/%d" % (r, f[0], f[1]) for r, f in figures.items()))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    build = sys.argv[1]
    try:
        w = Wine(build)
    except WineHang as e:
        print("FAIL wine does not run here: %s" % e)
        return 1
    started = time.time()
    # A home whose path is not ASCII: VELMAR_HOME, tokens and names all pass
    # through UTF-8 and UTF-16.
    root = tempfile.mkdtemp(prefix="tarvek-win-\u00fc-")
    try:
        tools = {"hold": helper(root, "hold_library"),
                 "spawn": helper(root, "spawn_unpaired")}
        home = make_home(root)
        test_usage(w, root)
        test_directory_mode(w, home)
        library = test_pack_and_read_back(w, home, root)
        test_worked_example(w, root)
        test_reading(w, root)
        test_reports(w, home, library, root)
        test_bad_inputs(w, home, root, tools)
        test_reserved_names(w, root)
        test_set_aside_restored(w, root)
        test_failed_store_leaves_nothing(w, root)
        test_library_rebuilt_during_store(w, root)
        test_injected_write_faults(w, root)
        test_killed_stores(w, root, tools)
        test_planted_library(w, root)
        test_stdout_errors(w, root)
        test_drive_relative_home(w, root)
        test_damaged_pe(w, root)
        test_cross_built_consumer(w, root, os.environ.get("TARVEK_HOST_TOOL"))
    except WineHang as e:
        # One stuck program means wine itself is stuck: the rest would only
        # wait out their time limits one by one.
        check("every program under wine ends (%s)" % e, False)
    finally:
        w.close()
        shutil.rmtree(root, ignore_errors=True)
    print("wine tests took %.0f s" % (time.time() - started))
    print("%d passed, %d failed" % (results["passed"], results["failed"]))
    return 1 if results["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
