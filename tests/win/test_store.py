"""The store onto a Windows file system: refusals, a library loaded by another
process, killed stores, a library set aside or rebuilt meanwhile, injected
write faults and a full disk."""

import os
import random
import re
import shutil
import subprocess
import time

from wine_harness import (WineTest, WineHang, big_home, build_planted, check,
                          compile_library, fault_tool, first_line, hold, leftovers,
                          library_arg, pack, packed, read, read_back, release, win, write)


class Store(WineTest):
    def test_bad_inputs(self):
        w, home, root, tools = self.w, self.home, self.root, self.tools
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

    def test_planted_set_aside_file(self):
        """A file that only carries a set-aside name (a DLL whose DllMain leaves
        a mark) is never renamed, loaded or restored: readers say the library
        is missing, the loader's search goes on to the next directory, and a
        store fails, naming the file it left."""
        w, root = self.w, self.root
        work = os.path.join(root, "planted-aside")
        d1, d2 = os.path.join(work, "d1"), os.path.join(work, "d2")
        os.makedirs(d1)
        planted = os.path.join(d1, ".zepei.dll.tarvek-old-abcdef")
        home = big_home(os.path.join(work, "good"), 1000)
        tokens = "m\\*.msb velcore\\zoneinfo\\*.dat"
        if not build_planted(planted) or not packed(w, home, d2, tokens, "a good library"):
            return
        env = {"VELMAR_HOME": win(home)}
        before = read(planted)
        missing = os.path.join(d1, "zepei.dll")
        marks = [os.path.join(work, "planted-ran"), os.path.join(home, "planted-ran")]

        def untouched():
            ran = [m for m in marks if os.path.exists(m)]
            for m in ran:
                os.remove(m)
            return (not ran and not os.path.exists(missing) and os.path.exists(planted)
                    and read(planted) == before)

        # tarvek -v reads the time-zone files from the library it loads, when
        # VELMAR_HOME is not set.
        only_d1 = {"WINEPATH": win(d1)}
        for label, run in (
                ("zepcat -L LIB -l", lambda: w.zepcat(["-L", win(missing), "-l"], work)),
                ("zepcat -L LIB NAME", lambda: w.zepcat(["-L", win(missing), "m\\small.msb"], work)),
                ("zepcat -L LIB -k", lambda: w.zepcat(["-L", win(missing), "-k"], work)),
                ("zepcat -l, the library searched for on PATH",
                 lambda: w.zepcat(["-l"], work, only_d1)),
                ("tarvek -v, the library searched for on PATH",
                 lambda: w.tarvek(["-v"], work, only_d1)),
                ("tarvek -s --check", lambda: w.tarvek(["-s", win(missing), tokens, "",
                                                        "--check"], home, env))):
            rc, out, err = run()
            check("%s with only a planted set-aside file: fails, renames nothing, runs "
                  "nothing of it" % label, rc != 0 and untouched(),
                  "status %d, files %r\n%r %r" % (rc, os.listdir(d1), out[-400:], err[-400:]))

        both = {"WINEPATH": "%s;%s" % (win(d1), win(d2))}
        for label, run in (("zepcat -l", lambda: w.zepcat(["-l"], work, both)),
                           ("tarvek -v", lambda: w.tarvek(["-v"], work, both))):
            rc, out, err = run()
            check("%s with PATH=D1;D2, a planted set-aside file in D1: D2's library is "
                  "loaded, D1's file left and never run" % label,
                  rc == 0 and untouched() and
                  (label != "zepcat -l" or b"small.msb" in out),
                  "status %d, files %r\n%r %r" % (rc, os.listdir(d1), out[-400:], err[-400:]))

        rc, out, err = w.tarvek(["-s", win(missing), tokens], home, env)
        said = err.decode(errors="replace")
        check("-s with only a planted set-aside file: status 1, the file left and named",
              rc == 1 and untouched() and ".zepei.dll.tarvek-old-abcdef" in said and
              "no store recorded" in said,
              "status %d, files %r\n%s%s" % (rc, os.listdir(d1), out.decode(errors="replace"),
                                              said))

    def test_newest_set_aside_restored(self):
        """Two stores onto a loaded library, each stopped (by the test build's
        hook) right after it set the library aside and then killed, leave two
        set-aside files with their records; the next store puts back the one
        recorded last, whatever the names, never a planted file. A reader
        before it renames nothing."""
        w, root, tools = self.w, self.root, self.tools
        work = os.path.join(root, "two-aside")
        home = big_home(work, 1000)
        tokens = "m\\*.msb"
        library = packed(w, home, work, tokens, "a library to set aside")
        tool = library and fault_tool(w, work)
        if not tool:
            return
        # The hook stops the store until it is killed: a program that waits
        # for a file nobody writes (relative names: the hook's command line
        # passes through the ANSI code page).
        shutil.copy(tools["hold"], os.path.join(work, "wait.exe"))
        env = {"VELMAR_HOME": win(home),
               "ZEP_HOOK": "replace-set-aside:..\\wait.exe kernel32.dll ..\\never"}
        first = read(library)
        second = first + b"second"
        holders = []

        def records():
            return sorted(f for f in os.listdir(work) if f.endswith(".id"))

        def stopped_store(label):
            stop = os.path.join(work, "stop-%d" % len(holders))
            holder, loaded = hold(w, tools, library, stop, work)
            holders.append((holder, stop))
            check("%s: another process has the library loaded" % label, loaded)
            had = len(records())
            p = w.start(tool, ["-s", library_arg(library, home), tokens], home, env)
            for _ in range(600):
                if len(records()) > had and not os.path.exists(library):
                    break
                time.sleep(0.1)
            time.sleep(0.5)
            os.killpg(p.pid, 9)
            p.communicate()
            check("%s: stopped between its two renames, the library set aside with a record"
                  % label, len(records()) == had + 1 and not os.path.exists(library),
                  "files %r" % os.listdir(work))

        stopped_store("the first store")
        write(library, second)  # a build puts a newer library in place
        stopped_store("the second store")
        aside = {read(os.path.join(work, f)): f for f in leftovers(work)
                 if "tarvek-old" in f and not f.endswith(".id")}
        if first not in aside or second not in aside:
            check("both libraries are set aside", False, "files %r" % os.listdir(work))
            return
        # The newest under the highest name, a planted one under the lowest:
        # a restore by name would take either of the others.
        newest = os.path.join(work, ".zepei.dll.tarvek-old-ffffff")
        older = os.path.join(work, ".zepei.dll.tarvek-old-111111")
        planted = os.path.join(work, ".zepei.dll.tarvek-old-000000")
        os.rename(os.path.join(work, aside[second]), newest)
        os.rename(os.path.join(work, aside[first]), older)
        write(planted, first + b"planted")
        for holder, stop in holders:
            release(holder, stop)
        env.pop("ZEP_HOOK")
        output = os.path.join(work, "output.dll")
        for label, run in (
                ("zepcat -l", lambda: w.zepcat(["-L", win(library), "-l"], work)),
                ("-s LIB --output=OUT", lambda: w.tarvek(["-s", win(library), tokens, "",
                                                          "--output=" + win(output)],
                                                         home, env))):
            rc, out, err = run()
            check("%s with the library set aside twice: fails, renames nothing" % label,
                  rc != 0 and not os.path.exists(library) and os.path.exists(newest) and
                  os.path.exists(older) and os.path.exists(planted) and
                  not os.path.exists(output),
                  "status %d, files %r" % (rc, os.listdir(work)))
        rc, out, err = w.tarvek(["-s", win(library), tokens], home, env)
        check("the next store puts back the library recorded last and stores into it",
              rc == 0 and os.path.exists(library) and read(library).endswith(b"second"),
              "status %d, files %r\n%s" % (rc, os.listdir(work), out.decode(errors="replace")))
        check("the older set-aside library and the records are removed, the planted file "
              "is left as it was", leftovers(work) == [os.path.basename(planted)] and
              read(planted) == first + b"planted", "left %r" % leftovers(work))
        problems = read_back(w, library, {"m\\big.msb": read(os.path.join(home, "m", "big.msb")),
                                          "m\\small.msb": b"small"}, work)
        check("the library stored after the restore reads back", not problems,
              "\n".join(problems))

    def test_failed_store_leaves_nothing(self):
        """A store that runs out of disk leaves its library as it was, no copy,
        an error naming the full disk and status 1. The attributes of the
        library stay on a store that succeeds."""
        w, root = self.w, self.root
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

    def test_library_rebuilt_during_store(self):
        """A library that another build puts in place while a store runs is kept
        as it is: the store fails with status 1, says so and leaves no copy. The
        test build of ZEP.dll, beside a copy of the tool, runs the rebuild once
        the store's copy of the library is made."""
        w, root = self.w, self.root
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

    def test_injected_write_faults(self):
        """Each write of a store failed in turn by the test build of ZEP.dll:
        status 1 with an "Error: " line, the library exactly as the compiler
        left it and no copy beside it."""
        w, root = self.w, self.root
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

    def test_killed_stores(self):
        """Stores onto a loaded library, killed at random moments."""
        w, root, tools = self.w, self.root, self.tools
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
        release(holder, stop)
        # Each kill meets a library that a fresh process has loaded, so every
        # store takes the two-step replace (wine can neither replace nor delete
        # a loaded library: the store sets it aside under a name of its own).
        kills = int(os.environ.get("TARVEK_WIN_KILLS", "30"))
        rng = random.Random(20)
        two_step = missing_at_kill = unrestored = 0
        for i in range(kills):
            write(os.path.join(home, "m", "small.msb"), b"sm%03d" % (i % 1000))
            stop_i = os.path.join(work, "stop-%d" % i)
            holder_i, loaded_i = hold(w, tools, library, stop_i, work)
            if not loaded_i:
                release(holder_i, stop_i)
                check("kill %d: a fresh process has the library loaded" % i, False)
                break
            before = set(leftovers(work))
            p = w.start(os.path.join(w.bin, "tarvek.exe"), ["-s", win(library), tokens], home, env)
            # Late in the store, where its replace is: the copy is the most of it.
            time.sleep(rng.uniform(0.6, 1.3) * span)
            os.killpg(p.pid, 9)
            p.communicate()
            aside = [f for f in set(leftovers(work)) - before
                     if "tarvek-old" in f or "tarvek-gone" in f]
            release(holder_i, stop_i)
            if aside or not os.path.exists(library):
                two_step += 1
            if not os.path.exists(library):
                missing_at_kill += 1
                # The next store puts back what the killed store set aside.
                w.tarvek(["-s", win(library), tokens], home, env)
                if not os.path.exists(library):
                    unrestored += 1
        print("  %d kills over %.2f s stores: %d met the two-step replace, %d left the "
              "name free, %d left no library after the next store"
              % (kills, span, two_step, missing_at_kill, unrestored))
        check("%d killed stores onto a library a fresh process had loaded (%d in the "
              "two-step replace): a library is always there or put back by the next "
              "store (%d found the name free)" % (kills, two_step, missing_at_kill),
              unrestored == 0, "%d runs with no library" % unrestored)
        write(os.path.join(home, "m", "small.msb"), b"final")
        rc, out, _ = w.tarvek(["-s", win(library), tokens], home, env)
        problems = read_back(w, library, {"m\\big.msb": read(os.path.join(home, "m", "big.msb")),
                                          "m\\small.msb": b"final"}, work)
        rc2, _, _ = w.tarvek(["-s", win(library), tokens], home, env)
        left = leftovers(work)
        check("a store after the kills replaces the library and removes every copy "
              "and set-aside file the kills left", rc == 0 and rc2 == 0 and not problems
              and not left, "status %d %d, left %r\n%s\n%s"
              % (rc, rc2, left, out.decode(errors="replace"), "\n".join(problems)))
