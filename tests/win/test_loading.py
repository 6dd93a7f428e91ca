"""What the runtime loads: never a library planted in the current directory,
never a damaged one handed to the loader, never a module of another file
than the one checked."""

import os
import shutil
import subprocess

from wine_harness import (WineTest, CC, HERE, WineHang, big_home, build_planted, check,
                          fault_tool, pack, packed, read, win, write)
from pe_mutator import Pe, pe_mutations


class Loading(WineTest):
    def test_planted_library(self):
        """A zepei.dll in the current directory is never loaded, even with the
        current directory on PATH as a relative entry."""
        w, root = self.w, self.root
        work = os.path.join(root, "planted")
        os.makedirs(work)
        if not build_planted(os.path.join(work, "zepei.dll")):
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

    def test_damaged_pe(self):
        """A library whose headers the loader would act on wrongly is refused
        unloaded (code 6, a message, status 1), never a crash or a hang."""
        w, root = self.w, self.root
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

    def test_library_replaced_while_open(self):
        """A library open through zepLibOpen is held: nobody can open it for
        writing, a store can still rename it aside. Opened again once another
        file has its name, while the first handle keeps the old module loaded,
        the open is refused with the cause named (the loader would hand back
        the old module); once the old one is closed, the new file is loaded."""
        w, root = self.w, self.root
        work = os.path.join(root, "replaced")
        libraries = []
        for n, contents in enumerate((b"old", b"new")):
            home = big_home(os.path.join(work, "home%d" % n), 100)
            write(os.path.join(home, "m", "small.msb"), contents)
            library = packed(w, home, os.path.join(work, "lib%d" % n), "m\\*.msb",
                             "a library to replace")
            if not library:
                return
            libraries.append(library)
        exe = os.path.join(work, "replaced_open.exe")
        p = subprocess.run([CC, "-municode", "-O2", "-I", os.path.join(w.build, "include"),
                            "-o", exe, os.path.join(HERE, "helpers", "replaced_open.c"),
                            "-L", os.path.join(w.build, "lib"), "-lZEP"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check("the replacing helper builds", p.returncode == 0, p.stdout.decode(errors="replace"))
        if p.returncode:
            return
        shutil.copy(os.path.join(w.bin, "ZEP.dll"), work)
        aside = os.path.join(work, "lib0", "aside.dll")
        rc, out, err = w.run(exe, [win(libraries[0]), win(libraries[1]), win(aside),
                                   "m\\small.msb"], work)
        lines = out.decode(errors="replace").replace("\r\n", "\n").splitlines()
        detail = "status %d\n%s\n%s" % (rc, "\n".join(lines), err.decode(errors="replace"))
        check("zepLibOpen reads the library it loaded",
              rc == 0 and lines[:1] == ["first 0 old"], detail)
        check("a library open through zepLibOpen cannot be opened for writing",
              "write 0" in lines, detail)
        check("a library open through zepLibOpen can still be renamed aside (as a store does)",
              "aside 1" in lines, detail)
        second = [l for l in lines if l.startswith("second ")]
        check("opened again after another file took its name, with the old module still "
              "loaded: refused, the cause named, never the old module's bytes",
              len(second) == 1 and not second[0].startswith("second 0") and
              "replaced while the old one stayed loaded" in second[0], detail)
        check("once the old module is closed, the new file is loaded",
              "third 0 new" in lines, detail)

    def test_checked_file_is_loaded(self):
        """Between the check and the load nobody can put another file under
        the library's name: the test build's hook tries, right after the
        check, to rename the library and put a DLL whose DllMain leaves a mark
        in its place; the rename is refused and the file checked is loaded."""
        w, root = self.w, self.root
        work = os.path.join(root, "checked")
        d = os.path.join(work, "d")
        home = big_home(work, 1000)
        library = packed(w, home, d, "m\\*.msb velcore\\zoneinfo\\*.dat",
                         "a library to load")
        if not library or not build_planted(os.path.join(d, "planted.dll")):
            return
        tool = fault_tool(w, work)
        if not tool:
            return
        original = read(library)
        # Relative names: the hook's command line passes through the ANSI code
        # page, which cannot hold every letter of the test's directory.
        env = {"WINEPATH": win(d),
               "ZEP_HOOK": "library-checked:ren d\\zepei.dll was.dll & "
                           "ren d\\planted.dll zepei.dll"}
        rc, out, err = w.tarvek(["-v"], work, env, exe=tool)
        text = out.decode(errors="replace") + err.decode(errors="replace")
        check("tarvek -v: the library cannot be renamed between its check and its load, "
              "the file checked is the one loaded, the other DLL never runs",
              rc == 0 and read(library) == original and
              not os.path.exists(os.path.join(work, "planted-ran")) and
              "the hook at library-checked failed" in text,
              "status %d, files %r\n%s" % (rc, os.listdir(d), text[-1500:]))
