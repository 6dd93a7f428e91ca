"""The store onto a Windows file system: refusals, a library loaded by another
process, killed stores, a library set aside or rebuilt meanwhile, injected
write faults and a full disk."""

import os
import random
import re
import shutil
import subprocess
import time

from wine_harness import (WineTest, WineHang, big_home, check, compile_library,
                          fault_tool, first_line, hold, leftovers, library_arg, pack,
                          read, read_back, release, win, write)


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

    def test_set_aside_restored(self):
        """A store killed between its two renames leaves the library set aside:
        a reader leaves it there and says the library is missing; the next
        store puts it back."""
        w, root = self.w, self.root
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
        os.rename(library, aside)
        write(copy, b"an unfinished copy")
        for label, run in (
                ("zepcat -L LIB -l", lambda: w.zepcat(["-L", win(library), "-l"], work)),
                ("zepcat -L LIB -k", lambda: w.zepcat(["-L", win(library), "-k"], work)),
                ("-s --check", lambda: w.tarvek(["-s", win(library), tokens, "", "--check"],
                                                home, env))):
            rc, out, err = run()
            check("%s after a store killed between its renames: fails, renames nothing" % label,
                  rc != 0 and not os.path.exists(library) and read(aside) == packed,
                  "status %d, files %r\n%r %r" % (rc, os.listdir(work), out, err))
        rc, out, _ = w.tarvek(["-s", win(library), tokens], home, env)
        check("-s after a store killed between its renames: library put back",
              rc == 0 and os.path.exists(library) and not os.path.exists(aside),
              "status %d, files %r\n%s" % (rc, os.listdir(work), out.decode(errors="replace")))
        check("the store removed the copy the killed store left", not leftovers(work),
              "left %r" % leftovers(work))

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
