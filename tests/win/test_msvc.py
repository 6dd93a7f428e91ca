"""Data libraries built the way MSVC builds them, read under wine.

LLVM stands in for MSVC: clang-cl (and clang --target=x86_64-pc-windows-msvc)
compiles the generated source, lld-link links it against the zip's ZEP.lib,
with no Windows SDK and no C runtime. Each variant that changes what the
loader or the readers meet (/DEBUG with a PDB, /GUARD:CF, /OPT:REF,ICF,
/DYNAMICBASE:NO) is filled by tarvek.exe, checked by zepcat.exe -k, and
read by a client built the same way, which opens the DLL through ZEP.lib and
prints one file's bytes. The same source linked without its exports (what
the generated text alone gives an MSVC-style linker) is refused by the
store. Then the CMake function builds the library through the clang-cl
toolchain file, in CMake's MSVC mode, filled by the host's tarvek. And a
DLL whose entry point never returns makes zepcat -k give up at its limit.
"""

import os
import shutil
import subprocess

from wine_harness import WineTest, SOURCE, check, consumer_project, read, win, write


def tool(name):
    """NAME or its newest NAME-<version> on PATH."""
    for suffix in ("", "-19", "-18", "-17", "-16", "-15", "-14"):
        found = shutil.which(name + suffix)
        if found:
            return found
    return None


CLANG_CL, LLD_LINK, DLLTOOL = tool("clang-cl"), tool("lld-link"), tool("llvm-dlltool")
CLANG = tool("clang")

# The three exports a client cannot do without, as the store names them.
LOOKED_UP = "zepeiInit, zepeiGetNumFiles, zepeiGetFileName"

# A client with neither SDK nor C runtime: the three Windows calls it makes
# come from an import library made here.
CLIENT = r"""
#include <zep.h>
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *bytes, unsigned long n,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned status);

void __stdcall start(void)
{
  static char message[512];
  zepLib *lib = 0;
  ub4 size = 0;
  unsigned long written = 0;
  const ub1 *bytes;
  if (zepLibOpen("zepei.dll", "zepei", &lib, message, sizeof message) != 0)
  {
    WriteFile(GetStdHandle((unsigned long)-12), message, sizeof message, &written, 0);
    ExitProcess(3);
  }
  bytes = zepLibFind(lib, "rdbms\\mesg\\a.msb", &size);
  if (!bytes)
    ExitProcess(4);
  WriteFile(GetStdHandle((unsigned long)-11), bytes, size, &written, 0);
  zepLibClose(lib);
  ExitProcess(0);
}
"""

KERNEL32_DEF = "LIBRARY kernel32.dll\nEXPORTS\n  GetStdHandle\n  WriteFile\n  ExitProcess\n"

A_MSB = b"the packed bytes of a.msb\n" * 40

# Compiler flags (clang-cl's, or clang's driver for the msvc target), and
# the linker's, per variant.
VARIANTS = [
    ("clang-cl /O2", "cl", ["/O2"], []),
    ("clang-cl /Od /Zi, /DEBUG with a PDB", "cl", ["/Od", "/Zi"], ["/DEBUG", "/PDB:zepei.pdb"]),
    ("clang-cl /O2 /guard:cf, /GUARD:CF", "cl", ["/O2", "/guard:cf"], ["/GUARD:CF"]),
    ("clang-cl /O1 /Gy /Gw, /OPT:REF,ICF", "cl", ["/O1", "/Gy", "/Gw"], ["/OPT:REF,ICF"]),
    ("clang-cl /O2, /DYNAMICBASE:NO", "cl", ["/O2"], ["/DYNAMICBASE:NO"]),
    ("clang --target=x86_64-pc-windows-msvc -O2", "clang", ["-O2"], []),
]


def run(argv, cwd):
    p = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return p.returncode, p.stdout.decode(errors="replace")


def compile_source(kind, flags, source, obj, include, defines):
    if kind == "cl":
        argv = [CLANG_CL, "/nologo", "/c", "/W4", "/WX", "-imsvc", include, source,
                "/Fo" + obj] + ["/D" + d for d in defines] + flags
    else:
        argv = [CLANG, "--target=x86_64-pc-windows-msvc", "-c", "-Wall", "-Wextra", "-Werror",
                "-isystem", include, source, "-o", obj] + ["-D" + d for d in defines] + flags
    return run(argv, os.path.dirname(obj))


def make_home(home):
    write(os.path.join(home, "velcore/zoneinfo/tzsmall.dat"), b"small" * 60)
    write(os.path.join(home, "velcore/zoneinfo/tzlarge.dat"), b"large" * 180)
    write(os.path.join(home, "rdbms/mesg/a.msb"), A_MSB)
    write(os.path.join(home, "rdbms/mesg/b.msb"), b"b" * 3000)
    return home


PATHS = "rdbms\\mesg velcore\\zoneinfo"


def test_by_hand(w, zip_root, root, home):
    include = os.path.join(zip_root, "include")
    zep_lib = os.path.join(zip_root, "lib", "ZEP.lib")
    env = {"VELMAR_HOME": win(home)}
    work = os.path.join(root, "msvc")
    source_in(w, home, work)
    write(os.path.join(work, "client.c"), CLIENT)
    write(os.path.join(work, "kernel32.def"), KERNEL32_DEF)
    rc, out = run([DLLTOOL, "-m", "i386:x86-64", "-d", "kernel32.def", "-l", "kernel32.lib"],
                  work)
    check("an import library of three kernel32 calls for the client", rc == 0, out)
    defines = ["ZEP_DATA_LIBRARY=zepei", "VELSTDLIB", "VELSTRING", "VELASSERT"]

    # The generated text alone: an MSVC-style link exports nothing of it.
    obj = os.path.join(work, "old.obj")
    rc, out = compile_source("cl", ["/O2"], os.path.join(work, "zepei.c"), obj, include,
                             defines + ["ZEP_DATA_EXPORT="])
    if rc == 0:
        rc, out = run([LLD_LINK, "/nologo", "/DLL", "/NOENTRY", "/NODEFAULTLIB", obj, zep_lib,
                       "/OUT:old.dll"], work)
    check("the source linked without its exports builds", rc == 0, out)
    old = os.path.join(work, "old.dll")
    before = read(old) if os.path.exists(old) else b""
    rc, out, err = w.tarvek(["-s", win(old), PATHS, ".msb .dat"], home, env)
    check("tarvek.exe -s refuses a DLL without the exports, naming them, and writes nothing",
          rc == 1 and ("does not export " + LOOKED_UP).encode() in out and read(old) == before,
          "status %d %r" % (rc, out[-600:]))

    for label, kind, cflags, lflags in VARIANTS:
        variant = os.path.join(work, "v%d" % VARIANTS.index((label, kind, cflags, lflags)))
        os.makedirs(variant)
        shutil.copy(os.path.join(zip_root, "bin", "ZEP.dll"), variant)
        obj = os.path.join(variant, "zepei.obj")
        rc, out = compile_source(kind, cflags, os.path.join(work, "zepei.c"), obj, include,
                                 defines)
        if rc == 0:
            rc, out = run([LLD_LINK, "/nologo", "/DLL", "/NOENTRY", "/NODEFAULTLIB", obj,
                           zep_lib, "/OUT:zepei.dll"] + lflags, variant)
        if rc == 0:
            rc, more = run([CLANG_CL, "/nologo", "/c", "/O2", "/GS-", "/W4", "/WX", "-imsvc",
                            include, os.path.join(work, "client.c"), "/Foclient.obj"]
                           + cflags[1:], variant)
            out += more
        if rc == 0:
            rc, more = run([LLD_LINK, "/nologo", "/ENTRY:start", "/SUBSYSTEM:CONSOLE",
                            "/NODEFAULTLIB", "client.obj", zep_lib,
                            os.path.join(work, "kernel32.lib"), "/OUT:client.exe"] + lflags,
                           variant)
            out += more
        check("%s: data DLL and client build warning-free without SDK or C runtime" % label,
              rc == 0, out)
        if rc != 0:
            continue
        library = os.path.join(variant, "zepei.dll")
        rc, out = run([DLLTOOL.replace("dlltool", "readobj"), "--coff-imports", library],
                      variant)
        imported = [l.split(":", 1)[1].strip() for l in out.splitlines()
                    if l.strip().startswith("Name:")]
        check("%s: the data DLL imports ZEP.dll alone" % label, imported == ["ZEP.dll"], out)
        rc, out, err = w.tarvek(["-s", win(library), PATHS, ".msb .dat"], home, env)
        check("%s: tarvek.exe -s fills it" % label, rc == 0, "status %d %r" % (rc, out[-600:]))
        rc, out, err = w.zepcat(["-L", win(library), "-k"], variant)
        check("%s: zepcat.exe -k says ok" % label, rc == 0 and out.startswith(b"ok"),
              "status %d %r %r" % (rc, out, err))
        rc, out, err = w.run(os.path.join(variant, "client.exe"), [], variant)
        check("%s: a client linked with ZEP.lib opens it and reads the bytes" % label,
              rc == 0 and out == A_MSB, "status %d %r %r" % (rc, out[:200], err[:600]))


HANG = r"""
int __stdcall hang(void *module, unsigned long reason, void *reserved)
{
  volatile int forever = 1;
  (void)module;
  (void)reason;
  (void)reserved;
  while (forever)
  {
  }
  return 1;
}
"""


def test_initialisation_never_returns(w, zip_root, root, home):
    """A DLL whose entry point never returns: zepcat -k ends the child that
    loads it at the limit, status 1."""
    include = os.path.join(zip_root, "include")
    work = os.path.join(root, "hang")
    source_in(w, home, work)
    write(os.path.join(work, "hang.c"), HANG)
    defines = ["ZEP_DATA_LIBRARY=zepei", "VELSTDLIB", "VELSTRING", "VELASSERT"]
    out = ""
    rc = 0
    for name in ("zepei", "hang"):
        if rc == 0:
            rc, more = compile_source("cl", ["/O2"], os.path.join(work, name + ".c"),
                                      os.path.join(work, name + ".obj"), include, defines)
            out += more
    if rc == 0:
        rc, more = run([LLD_LINK, "/nologo", "/DLL", "/ENTRY:hang", "/NODEFAULTLIB",
                        "zepei.obj", "hang.obj", os.path.join(zip_root, "lib", "ZEP.lib"),
                        "/OUT:zepei.dll"], work)
        out += more
    library = os.path.join(work, "zepei.dll")
    if rc == 0:
        rc, more, err = w.tarvek(["-s", win(library), PATHS, ".msb .dat"], home,
                                 {"VELMAR_HOME": win(home)})
        out += more.decode(errors="replace")
    check("a filled DLL whose entry point never returns", rc == 0, out[-2000:])
    if rc != 0:
        return
    rc, out, err = w.run(os.path.join(w.bin, "zepcat.exe"), ["-L", win(library), "-k", "--limit=3"],
                         work, timeout=120)
    err = err.replace(b"\r\n", b"\n")
    check("zepcat.exe -k --limit=3 ends its child and says so, status 1",
          rc == 1 and err == b"zepcat: the library's initialisation did not return within 3 s\n",
          "status %d %r %r" % (rc, out, err))


def test_cmake_function(w, zip_root, root, host_tool):
    """tarvek_pack_data_library() through our clang-cl toolchain file:
    CMake in its MSVC mode, the package linking ZEP.lib."""
    if not host_tool:
        check("the CMake function builds a data DLL MSVC-style", False,
              "TARVEK_HOST_TOOL names no tarvek built for this host")
        return
    work = os.path.join(root, "msvc-consumer")
    project = consumer_project(work)
    build = os.path.join(work, "build")
    toolchain = os.path.join(SOURCE, "cmake", "clang-cl-x86_64.cmake")
    rc, out = run(["cmake", "-S", project, "-B", build, "-G", "Ninja", "--toolchain", toolchain,
                   "-Dtarvek_DIR=" + os.path.join(zip_root, "lib", "cmake", "tarvek"),
                   "-DTARVEK_EXECUTABLE=" + host_tool], work)
    if rc == 0:
        rc, more = run(["cmake", "--build", build, "-v"], work)
        out += more
    library = os.path.join(build, "zepei.dll")
    check("the CMake function builds and fills zepei.dll with clang-cl and lld-link",
          rc == 0 and os.path.isfile(library) and "lld-link" in out and "ZEP.lib" in out,
          out[-3000:])
    if rc != 0:
        return
    rc, out, err = w.zepcat(["-L", win(library), "-k"], work)
    check("zepcat.exe -k accepts the DLL the CMake function linked MSVC-style",
          rc == 0 and out.startswith(b"ok"), "status %d %r %r" % (rc, out, err))
    rc, out, err = w.zepcat(["-L", win(library), "rdbms\\mesg\\velus.msb"], work)
    expected = read(os.path.join(project, "home", "rdbms", "mesg", "velus.msb"))
    check("zepcat.exe reads a file of it back byte for byte", rc == 0 and out == expected,
          "status %d %r" % (rc, err))


def source_in(w, home, directory):
    """tarvek.exe -c's source for the home, as directory/zepei.c."""
    rc, source, err = w.tarvek(["-c", PATHS, ".msb .dat"], home, {"VELMAR_HOME": win(home)})
    check("tarvek.exe -c writes the source", rc == 0, err)
    os.makedirs(directory, exist_ok=True)
    write(os.path.join(directory, "zepei.c"), source)


class Msvc(WineTest):
    def setUp(self):
        super().setUp()
        missing = [name for name, path in (("clang-cl", CLANG_CL), ("lld-link", LLD_LINK),
                                           ("llvm-dlltool", DLLTOOL), ("clang", CLANG))
                   if not path]
        if missing:
            self.fail("the MSVC emulation needs " + ", ".join(missing))
        self.msvc_home = os.path.join(self.root, "msvc-home")
        if not os.path.isdir(self.msvc_home):
            make_home(self.msvc_home)

    def test_built_by_hand(self):
        test_by_hand(self.w, self.w.build, self.root, self.msvc_home)

    def test_initialisation_that_never_returns(self):
        test_initialisation_never_returns(self.w, self.w.build, self.root, self.msvc_home)

    def test_cmake_function(self):
        test_cmake_function(self.w, self.w.build, self.root, os.environ.get("TARVEK_HOST_TOOL"))
