"""Output onto a full device: a status and a message, never silence."""

import os
import subprocess

from wine_harness import (WineTest, big_home, check, pack, win)


class Output(WineTest):
    def test_stdout_errors(self):
        """A write to standard output that fails ends with status 1 and says so."""
        w, root = self.w, self.root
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
