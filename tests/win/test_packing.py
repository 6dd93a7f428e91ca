"""Packing with the cross compiler and reading back: the tokens of the usage
text, the worked example, the handle calls and zepcat's reading modes, the
reports in both modes."""

import os
import re
import shutil
import subprocess

from wine_harness import (WineTest, CC, EXPECTED_LISTING, HERE, HOME_FILES, LONG_DIRS,
                          PACK_TOKENS, check, content, pack, read, read_back, win, write)


class Packing(WineTest):
    def test_pack_and_read_back(self):
        w, home, root = self.w, self.home, self.root
        work = os.path.join(root, "pack")
        library, log = pack(w, home, work, PACK_TOKENS)
        check("-c, x86_64-w64-mingw32-gcc -shared, -s on the Windows tokens", library, log)
        if not library:
            return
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
        # The reports of data-library mode read this one.
        self.session.library = library

    def test_worked_example(self):
        w, root = self.w, self.root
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
                                         "lies outside"),
                                        ("that is another DLL (ZEP.dll)",
                                         os.path.join(w.bin, "ZEP.dll"),
                                         "not a tarvek data library")):
                rc, out, err = w.zepcat(["-L", win(path), "-l"], root)
                text = err.decode(errors="replace")
                check("zepcat refuses a library %s" % label,
                      rc == 1 and out == b"" and words_ in text, "status %d %s" % (rc, text))

    def test_reading(self):
        """Two libraries with one prefix through the handle calls of ZEP.dll;
        zepcat -x and --compare."""
        w, root = self.w, self.root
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
        # The image names no prefix: the exports show whose library it is.
        for mode in (["-l"], ["-k"], ["m\\a.msb"]):
            rc, out, err = w.zepcat(["-L", win(library), "-p", "bogus"] + mode, root)
            text = err.decode(errors="replace")
            check("zepcat -p bogus %s refuses a library of prefix zepei" % mode[0],
                  rc == 1 and out == b"" and "no bogusFileBuffer or bogusInit" in text,
                  "status %d %s" % (rc, text))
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

    def test_reports(self):
        w, home, library, root = self.w, self.home, self.session.library, self.root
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
