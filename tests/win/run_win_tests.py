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
    # started, and %s shows it; piece 27 still names tarvek.exe.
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
    check("-c with the NUL device among the data files: refused, status 1",
          rc == 1 and out.decode(errors="replace").endswith(
              "Error: Data file NUL is a character device; only regular files "
              "can be packed\n"), "status %d\n%s" % (rc, out[-500:].decode(errors="replace")))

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
        test_reports(w, home, library, root)
        test_bad_inputs(w, home, root, tools)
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
