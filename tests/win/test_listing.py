"""tarvek -d, the usage text, and the names only Windows refuses: the modes that
need no data library."""

import os

from wine_harness import (WineTest, EXPECTED_LISTING, SOURCE, WINDOWS_TOKENS, big_home,
                          check, listing, read, win, write)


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


class Listing(WineTest):
    def test_usage(self):
        w, root = self.w, self.root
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

    def test_directory_mode(self):
        w, home = self.w, self.home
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

    def test_reserved_names(self):
        w, root = self.w, self.root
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

    def test_drive_relative_home(self):
        """VELMAR_HOME=Z: is the current directory on drive Z:, as for any path."""
        w, root = self.w, self.root
        home = big_home(os.path.join(root, "drive"), 10)
        rc, out, _ = w.tarvek(["-t"], home, {"VELMAR_HOME": "Z:"})
        text = out.decode(errors="replace")
        check("-t with VELMAR_HOME=Z: run in the home finds its time-zone files",
              rc == 0 and "Small timezone file = tzsmall.dat" in text, "status %d\n%s" % (rc, text))
