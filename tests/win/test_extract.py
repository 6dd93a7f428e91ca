"""zepcat.exe -x writes each packed file under its own name or refuses it.

The libraries are filled as the documented cross build does it: the tool
built for this host runs -c and -s --separator=\\ on a Linux tree, and the
data DLL is compiled with the cross compiler. Names that Windows would
change (a trailing dot or blank) or take for a device are refused by that
store, so those libraries are made with a stand-in name of the same length
that is then rewritten in the DLL, keeping the look-up's order: what a
library filled by hand, or by an older tool, can hold. Two names that land
on one file (letter case, a short 8.3 name) are caught by file identity."""

import os
import subprocess

from wine_harness import (WineTest, check, compile_library, helper, read, win, write)


def fill_for_windows(w, host_tool, work, files, rewrite):
    """A data DLL holding files (Linux names under r/), filled by the host
    tool with --separator=\\; rewrite (stand-in, name) renames one packed
    name in the DLL. (library, problem)."""
    home = os.path.join(work, "home")
    for name, data in files.items():
        write(os.path.join(home, "r", name), data)
    for rel in ("tzsmall.dat", "tzlarge.dat"):
        write(os.path.join(home, "velcore", "zoneinfo", rel), b"tz")
    env = dict(os.environ, VELMAR_HOME=home)
    env.pop("VEL_TZFILE", None)
    source = os.path.join(work, "zepei.c")
    library = os.path.join(work, "zepei.dll")
    c = subprocess.run([host_tool, "-c", "r"], cwd=home, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if c.returncode != 0:
        return None, "-c: " + c.stdout.decode(errors="replace")
    write(source, c.stdout)
    rc, text = compile_library(w.build, source, library)
    if rc != 0:
        return None, "compile: " + text
    s = subprocess.run([host_tool, "-s", library, "r", "", "--separator=\\"], cwd=home,
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if s.returncode != 0:
        return None, "-s --separator=\\: " + s.stdout.decode(errors="replace")
    if rewrite:
        stand_in, name = rewrite
        data = read(library)
        old = b"r\\" + stand_in.encode() + b"\0"
        if data.count(old) != 1 or len(stand_in) != len(name):
            return None, "no single %r in the filled library" % old
        write(library, data.replace(old, b"r\\" + name.encode() + b"\0"))
    return library, ""


class Extract(WineTest):
    def test_names_windows_would_merge(self):
        w, root = self.w, self.root
        host_tool = os.environ.get("TARVEK_HOST_TOOL")
        if not host_tool:
            check("-x: a host tarvek fills the libraries", False,
                  "TARVEK_HOST_TOOL names no tarvek built for this host")
            return
        # The short name wine gives a long one, asked of the file system.
        probe = os.path.join(root, "extract", "probe", "longername.msb")
        write(probe, b"probe")
        rc, out, _ = w.run(helper(root, "short_name"), [win(probe)], root)
        alias = out.decode(errors="replace").strip()
        check("the file system gives longername.msb a short name", rc == 0 and "~" in alias,
              "status %d %r" % (rc, alias))
        # (label, packed files under r/, rewrite, the name refused, what the
        # message says of it)
        cases = [
            ("a name and the same with a dot at its end",
             {"a": b"first", "a_": b"second"}, ("a_", "a."),
             "r\\a.", "r\\a.: not written: a.: Windows drops a dot at the end of a name"),
            ("a name and the same with a blank at its end",
             {"m.msb": b"first", "m.msb_": b"second"}, ("m.msb_", "m.msb "),
             "r\\m.msb ", "r\\m.msb : not written: m.msb : Windows drops a blank at the end"),
            ("a long name and its short 8.3 name",
             {"longername.msb": b"first", alias or "LONGER~1.MSB": b"second"}, None,
             "r\\" + (alias or "LONGER~1.MSB"),
             "r\\%s: not written: it names the file just written for r\\longername.msb"
             % (alias or "LONGER~1.MSB")),
            ("two names that differ in letter case",
             {"case.msb": b"same", "dase.msb": b"same"}, ("dase.msb", "CASE.msb"),
             "r\\CASE.msb", "r\\CASE.msb: not written: it names the file just written for "
             "r\\case.msb"),
            ("a device name",
             {"cox.txt": b"device", "plain.msb": b"plain"}, ("cox.txt", "con.txt"),
             "r\\con.txt", "r\\con.txt: not written: con.txt: Windows takes it for a device"),
        ]
        for k, (label, files, rewrite, refused, says) in enumerate(cases):
            work = os.path.join(root, "extract", str(k))
            library, problem = fill_for_windows(w, host_tool, work, files, rewrite)
            if not library:
                check("-x %s: the library is filled" % label, False, problem)
                continue
            packed = {}
            for name, data in files.items():
                if rewrite and name == rewrite[0]:
                    name = rewrite[1]
                packed["r\\" + name] = data
            dest = os.path.join(work, "out")
            for force in ([], ["-f"]):
                rc, out, err = w.zepcat(["-L", win(library), "-x", win(dest)] + force, work)
                text = err.decode(errors="replace")
                # Every file there holds the bytes of the name it is under.
                wrong = []
                for name in sorted(os.listdir(os.path.join(dest, "r"))):
                    want = packed.get("r\\" + name)
                    if want is not None and read(os.path.join(dest, "r", name)) != want:
                        wrong.append(name)
                first = [n for n in packed if n != refused]
                written = all(read(os.path.join(dest, n.replace("\\", "/"))) == packed[n]
                              for n in first
                              if os.path.exists(os.path.join(dest, n.replace("\\", "/"))))
                check("-x %s %s: status 1, %s refused and named with its cause, no file "
                      "holds another's bytes" % (" ".join(force) or "without -f", label,
                                                 refused),
                      rc == 1 and ("zepcat: " + says) in text and "exists" not in text
                      and not wrong and written,
                      "status %d\n%s\nfiles with other bytes: %s" % (rc, text, wrong))
