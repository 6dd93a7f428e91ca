"""The zip's CMake package: a consumer project cross-built against it and
filled by the host's tarvek."""

import os
import re
import shutil
import subprocess
import time

from wine_harness import (WineTest, SOURCE, check, consumer_project, read, read_back, win,
                          write)


def cross_build(args, cwd, timeout=600):
    p = subprocess.run(["cmake"] + args, cwd=cwd, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace")


class Package(WineTest):
    def test_cross_built_consumer(self):
        """The consumer project of the package tests, cross-built for Windows
        against this build's package: tarvek_pack_data_library() links
        zepei.dll with mingw-w64 and the host's tarvek fills it."""
        w, root, host_tool = self.w, self.root, os.environ.get("TARVEK_HOST_TOOL")
        if not host_tool:
            check("a cross-built consumer project packs zepei.dll", False,
                  "TARVEK_HOST_TOOL names no tarvek built for this host")
            return
        work = os.path.join(root, "consumer")
        project = consumer_project(work)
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
