#!/usr/bin/env python3
"""Benchmarks of tarvek against the usual ways to put data into a library.

Builds a release tarvek into build-bench/, makes seeded data sets in a
temporary directory, and runs every route on every set, alternating the
routes (A B C ..., then ... C B A) for --runs rounds. Figures are medians.

Routes, each from the data files to a shared library:
  tarvek      tarvek -c, cc -shared (linked with the fastest linker present,
              mold, lld or gold, as the CMake function links it), tarvek -s
              as run by hand (it flushes the library to disk)
  tarvek-build  the same with tarvek -s --build, the store of the CMake
              function and the make fragment: the first build both ways
  tarvek-lld, tarvek-gold  tarvek-build linked with the other linkers present
  ld          ld -r -b binary (the default linker) + cc -shared
  ld-lld      ld.lld -r -b binary + cc -shared -fuse-ld=lld
  incbin      an assembler file with .incbin per file and a sorted table of
              names, offsets and sizes (so it can look files up by name, like
              tarvek), cc -shared
  objcopy     objcopy --add-section per file on an empty object, cc -shared
  cat         cat of the data files into one file: the floor
  empty       cc -shared of a C file that defines one int, linked as the
              tarvek route links: what compiling and linking any source
              costs before a byte of data, the fixed cost under every
              compiled route (shown against ld, not plotted)
  xxd         xxd -i + cc -shared (16 MiB only; --xxd-runs runs, 1 by
              default, as one run takes a minute and more than 1 GiB)
And the store phase alone (-s on a fresh copy of the linked library, as the
route runs it) against
  cat-lib     cat of the library and the data files
  cat-lib-sync  the same, then `sync` of its output: durable, as the store is
with the store's own flush to disk (fsync and the like, timed under strace)
counted apart, and a sync of the filled library after the store timed apart.

Every step replaces the files it replaces in a build that is run again: each
route its own outputs of the round before, the store phase alone a fresh copy
of the linked library (made untimed), as in the route. Each route starts after
an untimed sync, so that no route waits on the disk for what another wrote.
Peak memory is the largest resident set of any step (/usr/bin/time).
The -c route is also run once under strace: it must read no byte of the data
files.

The edit loop (not for the 4096 small files; --no-edit leaves it out): a
project with tarvek_pack_data_library() under Ninja, built once, then rebuilt
after each kind of edit, in turn every round:
  edit-byte   one byte of one data file changed
  edit-grow   that file grown by 1 KiB
  edit-shrink that file shrunk by 1 KiB (back to its size)
  edit-add    a file added (then removed again, untimed)
against
  s-build     tarvek -s alone on the library, as the build runs it (--build)
  cp-rm       a copy of the library to a new name plus the removal of a file
              of the same size: what replacing the library cannot go below
and the ld and incbin routes above, which rebuild whole after any edit, and
ninja-byte, the edit-byte rebuild run by Ninja itself instead of cmake --build.
The rebuild after edit-byte, -grow and -shrink must run no compiler and no
linker. The peak memory of each tarvek step of a store-only rebuild is taken
in a build tree of its own (untimed). --xfs runs the edit-byte rows again
with the build tree on an XFS image with reflinks mounted by loop (root). Prints one table of ratios (tarvek ÷ peer) and the absolute medians,
and writes bench/results/results.json and bench/results/scaling.svg.

--embed runs only the comparison with C23 #embed, in one run: for each size
a project of 16 data files built under Ninja two ways,
  tarvek      tarvek_pack_data_library() (gcc, the fastest linker present)
  embed       clang-19 -std=c23, one translation unit per file whose array is
              initialised by #embed, plus one of a sorted table of names,
              pointers and sizes, linked into one shared library with the
              same linker
each timed for its first build (the tree configured, untimed, then
cmake --build) and for the rebuild after a one-byte edit (clang's depfile
names the embedded file, so only that unit is compiled again), the two
alternating for --runs rounds; medians and ratios (tarvek / embed) go to
bench/results/embed/results.json.

  bench/run.py [--big] [--runs 5] [--sizes 1,16,64,256] [--no-small]
               [--no-xxd] [--xxd-runs 1] [--cflags -O0] [--bfd-route] [--xfs]
               [--keep] [--results DIR]
  bench/run.py --embed [--runs 5] [--sizes 1,16,64] [--keep]
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULTS = os.path.join(TOP, "bench", "results")
PEERS = ["ld", "ld-lld", "incbin", "objcopy", "cat", "xxd"]
LINKERS = ["mold", "lld", "gold"]


def sh(cmd, cwd=None, env=None):
    subprocess.run(cmd, shell=True, check=True, cwd=cwd, env=env,
                   stdout=subprocess.DEVNULL)


def run_step(cmd, cwd, env):
    """Wall seconds, peak resident set (KiB) and processor seconds (user +
    system) of one shell step. The peak comes from /usr/bin/time, whose child
    is not a copy of this interpreter."""
    script = None
    shell = ["sh", "-c", cmd]
    if len(cmd) > 100000:  # longer than one argument may be: run it from a file
        with tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False) as f:
            f.write(cmd + "\n")
            script = f.name
        shell = ["sh", script]
    with tempfile.NamedTemporaryFile("r", suffix=".rss") as rss:
        start = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name] + shell,
                             cwd=cwd, env=env, stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - start
        p.returncode = rc = os.waitstatus_to_exitcode(status)
        peak = int(rss.read().split()[-1])
        cpu = usage.ru_utime + usage.ru_stime
    if script:
        os.unlink(script)
    if rc != 0:
        raise SystemExit(f"step failed ({rc}): {cmd[:300]}")
    return elapsed, peak, cpu


# ---------------------------------------------------------------- data sets

def fill(path, size, rng, pool):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            at = rng.randrange(len(pool) // 2)
            n = min(left, len(pool) - at)
            f.write(pool[at:at + n])
            left -= n


def make_set(home, label, mib, rng, pool, files=32):
    """A home with data/ and the two time-zone files; returns the data paths
    relative to home, in byte order."""
    names = []
    if label == "small":
        # The Catalog holds 4096 files: 4094 data files and 2 time-zone files.
        for i in range(4094):
            rel = "data/d%02d/m%04d.msb" % (i % 64, i)
            fill(os.path.join(home, rel), rng.randint(1024, 4096), rng, pool)
            names.append(rel)
    else:
        for i in range(files):
            rel = "data/d%d/f%03d.msb" % (i % 4, i)
            # sizes that are not all multiples of 8
            fill(os.path.join(home, rel), (mib << 20) // files + (i % 8), rng, pool)
            names.append(rel)
    for rel in ("velcore/zoneinfo/tzsmall.dat", "velcore/zoneinfo/tzlarge.dat"):
        fill(os.path.join(home, rel), 4096 + len(rel), rng, pool)
        names.append(rel)
    return sorted(names)


def data_bytes(home, names):
    return sum(os.path.getsize(os.path.join(home, n)) for n in names)


# ------------------------------------------------------------------- routes

INCBIN_AWK = r"""
BEGIN { print "\t.section .rodata"; print "\t.balign 8"; print "base:" }
{ name[NR] = $0
  printf "\t.balign 8\nd%d:\t.incbin \"%s\"\ne%d:\n", NR, $0, NR }
END {
  for (i = 1; i <= NR; i++) printf "n%d:\t.asciz \"%s\"\n", i, name[i]
  print "\t.balign 8"
  print "\t.globl incbin_table"
  print "\t.type incbin_table, @object"
  print "incbin_table:"
  for (i = 1; i <= NR; i++)
    printf "\t.quad n%d - base, d%d - base, e%d - d%d\n", i, i, i, i
  print "\t.globl incbin_count"
  print "incbin_count:"
  printf "\t.quad %d\n", NR
  print "\t.section .note.GNU-stack,\"\",@progbits"
}
"""


def routes(label, out, names, tools):
    """Route name -> list of (step name, shell command), run in the home."""
    files = " ".join(names)
    tarvek, stage, lld = tools["tarvek"], tools["stage"], tools["lld"]
    cflags = tools["cflags"]
    fastest = tools["linkers"][0] if tools["linkers"] else ""
    use_fastest = f"-fuse-ld={fastest}" if fastest else ""
    paths = "'data velcore/zoneinfo'"

    def tarvek_route(tag, use_ld, store_mode):
        # the options come after the extension list, given empty
        store_mode = f"'' {store_mode}" if store_mode else ""
        return [
            ("-c", f"{tarvek} -c {paths} > {out}/zepei{tag}.c"),
            ("cc", f"cc {cflags} -shared -fPIC {use_ld} -I {stage}/include "
                   f"{out}/zepei{tag}.c -L {stage}/lib -lzep -o {out}/libzepei{tag}.so"),
            ("-s", f"{tarvek} -s {out}/libzepei{tag}.so {paths} {store_mode}"
                   f"> {out}/store{tag}.log"),
        ]

    r = {
        # by hand: the store flushes the library to disk and renames it
        "tarvek": tarvek_route("", use_fastest, ""),
        # as the CMake function and the make fragment build it
        "tarvek-build": tarvek_route("b", use_fastest, "--build "),
        "empty": [("cc", f"cc {cflags} -shared -fPIC {use_fastest} {out}/empty.c "
                         f"-o {out}/libempty.so")],
    }
    for linker in tools["linkers"][1:]:
        r[f"tarvek-{linker}"] = tarvek_route(linker, f"-fuse-ld={linker}", "--build ")
    r.update({
        "ld": [
            ("ld -r", f"ld -r -b binary -o {out}/ld.o {files}"),
            ("cc", f"cc -shared -Wl,-z,noexecstack -o {out}/libld.so {out}/ld.o"),
        ],
        "incbin": [
            ("gen", f"printf '%s\\n' {files} | awk '{INCBIN_AWK}' > {out}/incbin.s"),
            ("cc", f"cc -shared -o {out}/libincbin.so {out}/incbin.s"),
        ],
        "objcopy": [
            ("objcopy", f"cc -c -x c /dev/null -o {out}/empty.o && objcopy " +
             " ".join(f"--add-section .zep.{i}={n} "
                      f"--set-section-flags .zep.{i}=alloc,load,readonly,data"
                      for i, n in enumerate(names)) +
             f" {out}/empty.o {out}/objcopy.o"),
            ("cc", f"cc -shared -Wl,-z,noexecstack -o {out}/libobjcopy.so {out}/objcopy.o"),
        ],
        "cat": [("cat", f"cat {files} > {out}/cat.out")],
    })
    if lld:
        r["ld-lld"] = [
            ("ld -r", f"ld.lld -m elf_x86_64 -r -b binary -o {out}/ldlld.o {files}"),
            ("cc", f"cc -shared -fuse-ld=lld -Wl,-z,noexecstack "
                   f"-o {out}/libldlld.so {out}/ldlld.o"),
        ]
    if tools["bfd_route"]:
        r["tarvek-bfd"] = tarvek_route("bfd", "", "--build ")
    if label == "16 MiB" and tools["xxd"]:
        r["xxd"] = [
            ("xxd", f"for f in {files}; do xxd -i $f; done > {out}/xxd.c"),
            ("cc", f"cc -shared -fPIC -o {out}/libxxd.so {out}/xxd.c"),
        ]
    return r


EDIT_PROJECT = """cmake_minimum_required(VERSION 3.20)
project(bench_edit C)
find_package(tarvek REQUIRED)
tarvek_pack_data_library(NAME zepei HOME {home} PATHS data velcore/zoneinfo)
"""
EDITS = ["edit-byte", "edit-grow", "edit-shrink", "edit-add"]


def edit_loop(home, names, tools, runs, out, env, build_root=None, kinds=None):
    """Medians of the CMake function's rebuilds after each kind of edit and
    of their peers; whether a store-only rebuild ran a compiler or linker;
    the peak memory of the tarvek steps in a store-only rebuild. build_root,
    when given, holds the build tree (a file system that shares blocks)."""
    root = build_root or out
    project, build = os.path.join(root, "edit-project"), os.path.join(root, "edit-build")
    os.makedirs(project)
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write(EDIT_PROJECT.format(home=home))
    sh(f"cmake -S {project} -B {build} -G Ninja -DCMAKE_BUILD_TYPE=Release "
       f"-DCMAKE_PREFIX_PATH={tools['stage']}", env=env)
    sh(f"cmake --build {build}", env=env)
    lib = os.path.join(build, "libzepei.so")
    victim = os.path.join(home, next(n for n in names if n.startswith("data/")))
    added = os.path.join(home, "data", "added.msb")
    paths = "'data velcore/zoneinfo'"
    kinds = kinds or EDITS

    def edit(kind):
        if kind == "edit-byte":
            with open(victim, "r+b") as f:
                f.seek(os.path.getsize(victim) // 2)
                b = f.read(1)
                f.seek(-1, 1)
                f.write(bytes([b[0] ^ 0x5A]))
        elif kind == "edit-grow":
            with open(victim, "ab") as f:
                f.write(b"g" * 1024)
        elif kind == "edit-shrink":
            os.truncate(victim, os.path.getsize(victim) - 1024)
        else:
            with open(added, "wb") as f:
                f.write(b"added\n" * 100)

    rows = kinds + ["ninja-byte", "s-build", "cp-rm"]
    times = {r: [] for r in rows}
    compiled = {r: False for r in kinds}
    spare = os.path.join(root, "spare.so")
    for rep in range(runs):
        for r in (rows if rep % 2 == 0 else rows[::-1]):
            if r in kinds or r == "ninja-byte":
                edit("edit-byte" if r == "ninja-byte" else r)
                os.sync()
                # the rebuild as users start it; ninja-byte: Ninja itself,
                # without the cmake --build that starts it
                cmd = ["ninja", "-C", build] if r == "ninja-byte" else ["cmake", "--build", build]
                start = time.perf_counter()
                p = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True)
                times[r].append(time.perf_counter() - start)
                if r in compiled:
                    compiled[r] |= "Building C" in p.stdout or "Linking C" in p.stdout
                if r == "edit-add":
                    os.unlink(added)
                    sh(f"cmake --build {build}", env=env)
            elif r == "s-build":
                os.sync()
                times[r].append(run_step(f"{tools['tarvek']} -s {lib} {paths} '' --build "
                                         f"> {out}/edit-store.log", home, env)[0])
            else:
                shutil.copyfile(lib, spare)
                os.sync()
                times[r].append(run_step(f"cp {lib} {root}/cp.so && rm -f {spare}",
                                         home, env)[0])
    result = {"median": {r: statistics.median(v) for r, v in times.items()},
              "compiled": compiled}
    if build_root is None:
        result["peak_kib"] = rebuild_peaks(project, os.path.join(out, "peak-build"),
                                           tools, env, edit, home, paths)
    shutil.rmtree(project, ignore_errors=True)
    shutil.rmtree(build, ignore_errors=True)
    return result


EMBED_PROJECT = """cmake_minimum_required(VERSION 3.20)
project(bench_embed C)
set(CMAKE_C_STANDARD 23)
set(CMAKE_C_STANDARD_REQUIRED ON)
add_library(embeddata SHARED {sources})
target_link_options(embeddata PRIVATE {linker})
"""


def embed_project(project, home, names, linker):
    """A project that embeds every file with #embed: one unit per file and
    one of the name table."""
    os.makedirs(project)
    sources = []
    table = ["struct embed_file { const char *name; const unsigned char *data; "
             "const unsigned long *size; };"]
    rows = []
    for i, name in enumerate(names):
        unit = f"embed_{i:03d}.c"
        with open(os.path.join(project, unit), "w") as f:
            f.write(f"const unsigned char embed_data_{i}[] = {{\n"
                    f"#embed \"{os.path.join(home, name)}\"\n}};\n"
                    f"const unsigned long embed_size_{i} = sizeof embed_data_{i};\n")
        sources.append(unit)
        table.append(f"extern const unsigned char embed_data_{i}[];\n"
                     f"extern const unsigned long embed_size_{i};")
        rows.append(f"  {{\"{name}\", embed_data_{i}, &embed_size_{i}}},")
    table.append("const struct embed_file embed_files[] = {\n" + "\n".join(rows) + "\n};")
    table.append(f"const unsigned long embed_count = {len(names)};")
    with open(os.path.join(project, "names.c"), "w") as f:
        f.write("\n".join(table) + "\n")
    sources.append("names.c")
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write(EMBED_PROJECT.format(sources=" ".join(sources), linker=linker))


def embed_compare(sizes, runs, tools, work):
    """First build and one-byte rebuild of tarvek's CMake function and of
    the #embed project, alternating, per size: medians in seconds."""
    clang = shutil.which("clang-19")
    if not clang:
        raise SystemExit("--embed needs clang-19 (Debian 12: apt-get install clang-19)")
    linker = f"-fuse-ld={tools['linkers'][0]}" if tools["linkers"] else ""
    rng = random.Random(20261217)
    pool = rng.randbytes(8 << 20)
    results = {}
    for mib in sizes:
        root = os.path.join(work, f"embed-{mib}")
        home = os.path.join(root, "home")
        names = make_set(home, "large", mib, rng, pool, files=16)
        data = [n for n in names if n.startswith("data/")]
        victim = os.path.join(home, data[0])
        env = dict(os.environ, LC_ALL="C")
        env.pop("VEL_TZFILE", None)
        env.pop("VELMAR_HOME", None)
        projects = {"tarvek": os.path.join(root, "tarvek-project"),
                    "embed": os.path.join(root, "embed-project")}
        os.makedirs(projects["tarvek"])
        with open(os.path.join(projects["tarvek"], "CMakeLists.txt"), "w") as f:
            f.write(EDIT_PROJECT.format(home=home))
        embed_project(projects["embed"], home, names, linker)
        configure = {
            "tarvek": f"-DCMAKE_PREFIX_PATH={tools['stage']}",
            "embed": f"-DCMAKE_C_COMPILER={clang}",
        }
        times = {(r, k): [] for r in projects for k in ("first", "byte")}
        order = list(projects)
        for rep_ in range(runs):
            for r in (order if rep_ % 2 == 0 else order[::-1]):
                build = os.path.join(root, f"{r}-build")
                shutil.rmtree(build, ignore_errors=True)
                sh(f"cmake -S {projects[r]} -B {build} -G Ninja -DCMAKE_BUILD_TYPE=Release "
                   f"{configure[r]}", env=env)
                os.sync()
                times[(r, "first")].append(run_step(f"cmake --build {build}", root, env)[0])
                with open(victim, "r+b") as f:
                    f.seek(os.path.getsize(victim) // 2)
                    b = f.read(1)
                    f.seek(-1, 1)
                    f.write(bytes([b[0] ^ 0x5A]))
                os.sync()
                times[(r, "byte")].append(run_step(f"cmake --build {build}", root, env)[0])
            print(f"  #embed {mib} MiB: round {rep_ + 1}/{runs}", file=sys.stderr)
        median = {f"{r} {k}": statistics.median(v) for (r, k), v in times.items()}
        results[f"{mib} MiB"] = {
            "files": len(names), "bytes": data_bytes(home, names), "median": median,
            "ratio": {k: median[f"tarvek {k}"] / median[f"embed {k}"] for k in ("first", "byte")},
        }
        shutil.rmtree(root, ignore_errors=True)
    return results


def embed_report(results, linker, path):
    print(f"\ntarvek against C23 #embed (clang-19), 16 data files, Ninja, linker {linker or 'default'}")
    print(f"{'set':>8} {'first: tarvek':>14} {'#embed':>8} {'ratio':>6} "
          f"{'1-byte: tarvek':>15} {'#embed':>8} {'ratio':>6}")
    for label, r in results.items():
        m = r["median"]
        print(f"{label:>8} {m['tarvek first']:>13.2f}s {m['embed first']:>7.2f}s "
              f"{r['ratio']['first']:>5.2f}x {m['tarvek byte']:>14.2f}s "
              f"{m['embed byte']:>7.2f}s {r['ratio']['byte']:>5.2f}x")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"linker": linker, "sets": results}, f, indent=1)


def rebuild_peaks(project, build, tools, env, edit, home, paths):
    """Peak resident set (KiB) of each tarvek process in a store-only rebuild
    after a one-byte edit, and of tarvek -s --build alone: a build tree of
    its own whose tarvek runs under /usr/bin/time (untimed)."""
    log = build + ".peaks"
    wrapper = build + ".tarvek"
    os.makedirs(os.path.dirname(wrapper), exist_ok=True)
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec /usr/bin/time -a -o {log} -f '%M %C' "
                f"{tools['tarvek']} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    sh(f"cmake -S {project} -B {build} -G Ninja -DCMAKE_BUILD_TYPE=Release "
       f"-DCMAKE_PREFIX_PATH={tools['stage']} -DTARVEK_EXECUTABLE={wrapper}", env=env)
    sh(f"cmake --build {build}", env=env)
    if os.path.exists(log):
        os.unlink(log)
    edit("edit-byte")
    sh(f"cmake --build {build}", env=env)
    peaks = {}
    with open(log) as f:
        for line in f:
            kib, command = line.split(" ", 1)
            step = "-c" if " -c " in command else "-s"
            peaks[step] = max(peaks.get(step, 0), int(kib))
    lib = os.path.join(build, "libzepei.so")
    peaks["s-build alone"] = run_step(f"{tools['tarvek']} -s {lib} {paths} '' --build "
                                      f"> {build}.store.log", home, env)[1]
    shutil.rmtree(build, ignore_errors=True)
    return peaks


def content_reads(cmd, home, env, watched):
    """Bytes that cmd reads from files under `watched`, and from all files,
    counted from its read calls under strace."""
    log = tempfile.mktemp(prefix="tarvek-strace-")
    subprocess.run(["strace", "-f", "-y", "-qq", "-o", log, "-e",
                    "trace=read,pread64,readv,preadv,preadv2", "sh", "-c", cmd],
                   cwd=home, env=env, check=True, stdout=subprocess.DEVNULL)
    ours = total = calls = 0
    pattern = re.compile(r"^\d+\s+\w+\(\d+<([^>]*)>.*\)\s+=\s+(\d+)")
    with open(log) as f:
        for line in f:
            m = pattern.match(line)
            if not m:
                continue
            n = int(m.group(2))
            total += n
            if m.group(1).startswith(watched):
                ours += n
                calls += 1
    os.unlink(log)
    return ours, total, calls


def own_flush(cmd, home, env):
    """Seconds that cmd spends in its own flushes to disk (fsync and the
    like), timed by strace on those calls alone, and how many it makes."""
    log = tempfile.mktemp(prefix="tarvek-strace-")
    subprocess.run(["strace", "-f", "--seccomp-bpf", "-T", "-qq", "-o", log, "-e",
                    "trace=fsync,fdatasync,syncfs,sync_file_range,sync",
                    "sh", "-c", cmd],
                   cwd=home, env=env, check=True, stdout=subprocess.DEVNULL)
    seconds, calls = 0.0, 0
    with open(log) as f:
        for line in f:
            m = re.search(r"<(\d+\.\d+)>\s*$", line)
            if m:
                seconds += float(m.group(1))
                calls += 1
    os.unlink(log)
    return seconds, calls


def xfs_mount(work, mib):
    """A fresh XFS file system with reflinks, mounted by loop, big enough
    for a build tree of a library of mib MiB; its mount point."""
    xfs_unmount(work)
    image, mount = os.path.join(work, "xfs.img"), os.path.join(work, "xfs")
    os.makedirs(mount, exist_ok=True)
    sh(f"truncate -s {max(1024, 8 * mib)}M {image} && mkfs.xfs -q -m reflink=1 {image} "
       f"&& mount -o loop {image} {mount}")
    return mount


def xfs_unmount(work):
    mount = os.path.join(work, "xfs")
    if os.path.ismount(mount):
        sh(f"umount {mount}")
    if os.path.exists(os.path.join(work, "xfs.img")):
        os.unlink(os.path.join(work, "xfs.img"))


# --------------------------------------------------------------------- plot

def svg_plot(path, series, small):
    """Log-log plot of route time against data size, by hand."""
    import math
    W, H, L, R, T, B = 760, 500, 70, 170, 30, 50
    xs = [x for pts in series.values() for x, _ in pts] + [x for x, _ in small.values()]
    ys = [y for pts in series.values() for _, y in pts] + [y for _, y in small.values()]
    x0, x1 = math.floor(math.log10(min(xs))), math.ceil(math.log10(max(xs)))
    y0, y1 = math.floor(math.log10(min(ys))), math.ceil(math.log10(max(ys)))
    x1 = max(x1, x0 + 1)
    y1 = max(y1, y0 + 1)

    def px(x):
        return L + (math.log10(x) - x0) / (x1 - x0) * (W - L - R)

    def py(y):
        return H - B - (math.log10(y) - y0) / (y1 - y0) * (H - T - B)

    colours = ["#d62728", "#1f77b4", "#17becf", "#2ca02c", "#9467bd",
               "#7f7f7f", "#ff7f0e", "#8c564b"]
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{W}" height="{H}" fill="white"/>']
    for e in range(x0, x1 + 1):
        x = px(10 ** e)
        out.append(f'<line x1="{x:.1f}" y1="{T}" x2="{x:.1f}" y2="{H - B}" stroke="#ddd"/>')
        out.append(f'<text x="{x:.1f}" y="{H - B + 16}" text-anchor="middle">{10 ** e:g}</text>')
    for e in range(y0, y1 + 1):
        y = py(10 ** e)
        out.append(f'<line x1="{L}" y1="{y:.1f}" x2="{W - R}" y2="{y:.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{L - 6}" y="{y + 4:.1f}" text-anchor="end">{10 ** e:g}</text>')
    out.append(f'<rect x="{L}" y="{T}" width="{W - L - R}" height="{H - T - B}" '
               f'fill="none" stroke="black"/>')
    out.append(f'<text x="{(L + W - R) / 2}" y="{H - 12}" text-anchor="middle">'
               f'data size (MiB)</text>')
    out.append(f'<text x="16" y="{(T + H - B) / 2}" text-anchor="middle" '
               f'transform="rotate(-90 16 {(T + H - B) / 2})">route time (s), median</text>')
    for i, (name, pts) in enumerate(series.items()):
        c = colours[i % len(colours)]
        pts = sorted(pts)
        if len(pts) > 1:
            d = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in pts)
            out.append(f'<polyline points="{d}" fill="none" stroke="{c}" stroke-width="2"/>')
        for x, y in pts:
            out.append(f'<circle cx="{px(x):.1f}" cy="{py(y):.1f}" r="3" fill="{c}"/>')
        if name in small:
            x, y = small[name]
            out.append(f'<rect x="{px(x) - 4:.1f}" y="{py(y) - 4:.1f}" width="8" '
                       f'height="8" fill="none" stroke="{c}" stroke-width="2"/>')
        ly = T + 16 + 18 * i
        out.append(f'<line x1="{W - R + 12}" y1="{ly - 4}" x2="{W - R + 36}" '
                   f'y2="{ly - 4}" stroke="{c}" stroke-width="2"/>')
        out.append(f'<text x="{W - R + 42}" y="{ly}">{name}</text>')
    ly = T + 16 + 18 * len(series) + 8
    out.append(f'<rect x="{W - R + 20}" y="{ly - 8}" width="8" height="8" fill="none" '
               f'stroke="black"/><text x="{W - R + 42}" y="{ly}">4096 small files</text>')
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


# --------------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default="1,16,64,256", help="MiB, comma-separated")
    ap.add_argument("--big", action="store_true", help="add 1024 MiB")
    ap.add_argument("--no-small", action="store_true", help="skip the 4096 small files")
    ap.add_argument("--no-xxd", action="store_true")
    ap.add_argument("--xxd-runs", type=int, default=1,
                    help="runs of the xxd route, which takes minutes (default %(default)s)")
    ap.add_argument("--cflags", default="-O0",
                    help="flags of the tarvek route's compile (default %(default)s)")
    ap.add_argument("--bfd-route", action="store_true",
                    help="also time the tarvek route linked with the default linker")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--no-edit", action="store_true", help="leave the edit loop out")
    ap.add_argument("--xfs", action="store_true",
                    help="also run the edit loop (one-byte edits) with the build tree on "
                         "an XFS image with reflinks, mounted by loop (needs root)")
    ap.add_argument("--results", default=RESULTS,
                    help="where results.json and scaling.svg go (default %(default)s)")
    ap.add_argument("--embed", action="store_true",
                    help="run only the comparison with C23 #embed (clang-19)")
    ap.add_argument("--report", metavar="JSON",
                    help="print the tables of a results.json again, running nothing")
    args = ap.parse_args()
    if args.report:
        with open(args.report) as f:
            saved = json.load(f)
        report(saved["sets"], {"lld": saved["lld"], "cflags": saved["cflags"]}, args,
               write=False)
        return 0

    build = os.path.join(TOP, "build-bench")
    stage = os.path.join(build, "stage")
    sh(f"cmake -S {TOP} -B {build} -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF")
    sh(f"cmake --build {build} -j2")
    sh(f"cmake --install {build} --prefix {stage}")
    def links_with(linker):
        return subprocess.run(f"echo 'int x;' | cc -x c -shared -fuse-ld={linker} "
                              "-o /dev/null -", shell=True,
                              stderr=subprocess.DEVNULL).returncode == 0
    # in the order the CMake function prefers them
    linkers = [ld for ld in LINKERS if links_with(ld)]
    lld = "lld" in linkers
    tools = {"tarvek": os.path.join(stage, "bin", "tarvek"), "stage": stage,
             "lld": lld, "linkers": linkers,
             "cflags": args.cflags, "bfd_route": args.bfd_route,
             "xxd": not args.no_xxd and shutil.which("xxd") is not None}

    sizes = [int(s) for s in args.sizes.split(",") if s]
    if args.embed:
        work = tempfile.mkdtemp(prefix="tarvek-embed-")
        try:
            results = embed_compare(sizes, args.runs, tools, work)
        finally:
            if not args.keep:
                shutil.rmtree(work, ignore_errors=True)
        embed_report(results, tools["linkers"][0] if linkers else "",
                     os.path.join(args.results, "embed", "results.json"))
        return 0
    if args.big:
        sizes.append(1024)
    sets = [(f"{m} MiB", m) for m in sizes]
    if not args.no_small:
        sets.append(("4096 small", 0))

    rng = random.Random(20261216)
    pool = rng.randbytes(8 << 20)
    work = tempfile.mkdtemp(prefix="tarvek-bench-")
    results = {}
    try:
        for label, mib in sets:
            home = os.path.join(work, "home")
            out = os.path.join(work, "out")
            shutil.rmtree(home, ignore_errors=True)
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            with open(os.path.join(out, "empty.c"), "w") as f:
                f.write("int tarvek_bench_empty;\n")
            names = make_set(home, "small" if mib == 0 else "large", mib, rng, pool)
            size = data_bytes(home, names)
            env = dict(os.environ, VELMAR_HOME=home, LC_ALL="C")
            env.pop("VEL_TZFILE", None)
            rs = routes(label, out, names, tools)
            # the store phase alone needs a library to fill and to cat; it
            # fills a fresh copy of the linked library, as in the route
            for _, cmd in rs["tarvek"][:2]:
                sh(cmd, home, env)
            lib = f"{out}/libzepei.so"
            unfilled = f"{out}/unfilled.so"
            shutil.copyfile(lib, unfilled)
            rs["-s"] = [("-s", rs["tarvek"][2][1])]
            rs["cat-lib"] = [("cat", f"cat {lib} {' '.join(names)} > {out}/catlib.out")]
            # the same output made durable, as the store makes its library
            rs["cat-lib-sync"] = [
                ("cat", f"cat {lib} {' '.join(names)} > {out}/catsync.out"),
                ("sync", f"sync {out}/catsync.out")]
            rs["flush"] = [("sync", f"sync {lib}")]

            order = list(rs)
            times = {r: [] for r in order}
            cpus = {r: [] for r in order}
            steps = {r: {s: [] for s, _ in rs[r]} for r in order}
            peak = {r: 0 for r in order}
            print(f"{label}: {len(names)} files, {size / 2**20:.1f} MiB", file=sys.stderr)
            for rep in range(args.runs):
                for r in (order if rep % 2 == 0 else order[::-1]):
                    if r == "xxd" and rep >= args.xxd_runs:
                        continue
                    # Nothing another route wrote is still waiting for the
                    # disk: a flush, and the kernel's own write-back, would
                    # otherwise compete with it.
                    os.sync()
                    if r in ("-s", "flush"):
                        # as linked: not yet filled, and not yet on disk
                        shutil.copyfile(unfilled, lib)
                    if r == "flush":
                        sh(rs["-s"][0][1], home, env)  # a freshly filled library
                    total = cpu = 0.0
                    for s, cmd in rs[r]:
                        t, m, c = run_step(cmd, home, env)
                        steps[r][s].append(t)
                        total += t
                        cpu += c
                        peak[r] = max(peak[r], m)
                    times[r].append(total)
                    cpus[r].append(cpu)
                print(f"  round {rep + 1}/{args.runs}", file=sys.stderr)

            # -c under strace: bytes read from the data files
            c_ours, c_all, c_calls = content_reads(rs["tarvek"][0][1], home, env,
                                                   os.path.join(home, ""))
            s_ours, s_all, _ = content_reads(rs["-s"][0][1], home, env,
                                             os.path.join(home, ""))
            s_lib, _, _ = content_reads(rs["-s"][0][1], home, env, lib)
            flush_s, flush_calls = own_flush(rs["-s"][0][1], home, env)
            with open(f"{out}/store.log") as f:
                stored = sum(1 for line in f if line.startswith('"'))
            edits = xfs_edits = None
            if mib and not args.no_edit:
                edits = edit_loop(home, names, tools, args.runs, out, env)
            if mib and args.xfs:
                xfs_edits = edit_loop(home, names, tools, args.runs, out, env,
                                      build_root=xfs_mount(work, mib), kinds=["edit-byte"])
            results[label] = {
                "files": len(names), "bytes": size, "stored": stored,
                "median": {r: statistics.median(v) for r, v in times.items()},
                "rounds": times,
                "cpu": {r: statistics.median(v) for r, v in cpus.items()},
                "steps": {r: {s: statistics.median(v) for s, v in st.items()}
                          for r, st in steps.items()},
                "peak_kib": peak,
                "c_reads": {"data_bytes": c_ours, "all_bytes": c_all,
                            "data_calls": c_calls},
                "s_own_flush": {"seconds": flush_s, "calls": flush_calls},
                "s_reads": {"data_bytes": s_ours, "library_bytes": s_lib,
                            "all_bytes": s_all},
            }
            if edits:
                results[label]["edit_loop"] = edits
            if xfs_edits:
                results[label]["edit_loop_xfs"] = xfs_edits
            shutil.rmtree(out, ignore_errors=True)
    finally:
        xfs_unmount(work)
        if args.keep:
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)

    report(results, tools, args)


def report(results, tools, args, write=True):
    peers = [p for p in PEERS if any(p in v["median"] for v in results.values())]
    head = (f"{'data':>11} | " + " ".join(f"{p:>8}" for p in peers) +
            f" | {'-s/cat':>7} {'-s-f/cat':>8} {'own f s':>8} {'sync s':>7} "
            f"{'-s/cat+s':>8} {'r-s/cat':>7} | " +
            " ".join(f"{'m:' + p:>9}" for p in peers) + f" | {'-s MiB':>7}")
    print()
    print("-s/cat: the store phase ÷ cat of library and files; -s-f/cat: the same "
          "without the store's own flush to disk (own f s, timed once under strace); "
          "sync s: a sync of the filled library after -s; -s/cat+s: the store "
          "÷ cat of library and files followed by a sync of its output, durable "
          "against durable; r-s/cat: the -s step of the tarvek route, right after "
          "the link, ÷ cat of library and files")
    linkers = tools.get("linkers") or (["lld"] if tools["lld"] else [])
    print("tarvek route ÷ peer: time (median) and peak memory (m:); "
          f"tarvek route linked with {linkers[0] if linkers else 'the default linker'}"
          f" and stored by hand (flushed), compiled {tools['cflags']}; "
          "ld-lld: lld on both sides")
    print(head)
    print("-" * len(head))
    for label, v in results.items():
        med, pk = v["median"], v["peak_kib"]
        own = v["s_own_flush"]["seconds"]
        t = med["tarvek"]
        cells = [f"{t / med[p]:8.2f}" if p in med else f"{'':>8}" for p in peers]
        mems = [f"{pk['tarvek'] / pk[p]:9.2f}" if p in pk else f"{'':>9}" for p in peers]
        print(f"{label:>11} | " + " ".join(cells) +
              f" | {med['-s'] / med['cat-lib']:7.2f} "
              f"{max(med['-s'] - own, 0) / med['cat-lib']:8.2f} {own:8.3f} "
              f"{med['flush']:7.3f} {med['-s'] / med['cat-lib-sync']:8.2f} "
              f"{v['steps']['tarvek']['-s'] / med['cat-lib']:7.2f} | " +
              " ".join(mems) + f" | {pk['-s'] / 1024:7.1f}")

    print()
    print("the first build both ways and by linker, ÷ the ld route: tarvek = stored "
          "by hand (flushed); tarvek-build = stored in the build's mode, as the CMake "
          "function and the make fragment store it; tarvek-<linker> = the same "
          "linked with that linker; empty = cc -shared of a one-line C file, linked "
          "as the tarvek route; ld-lld = the ld route with lld on both sides")
    for label, v in results.items():
        med = v["median"]
        firsts = ["tarvek", "tarvek-build"] + [r for r in med if r.startswith("tarvek-")
                                               and r != "tarvek-build"]
        cells = [f"{r} {med[r] / med['ld']:5.2f}" for r in firsts + ["empty", "ld-lld"]
                 if r in med]
        print(f"{label:>11} | " + "   ".join(cells))

    print()
    print("the same time ratios in processor time (user + system, median), "
          "which a busy machine disturbs less")
    for label, v in results.items():
        cp = v["cpu"]
        cells = [f"{cp['tarvek'] / cp[p]:8.2f}" if p in cp and cp[p] > 0 else f"{'':>8}"
                 for p in peers]
        ratio = cp["-s"] / cp["cat-lib"] if cp["cat-lib"] > 0 else float("nan")
        print(f"{label:>11} | " + " ".join(cells) + f" | {ratio:7.2f}")

    print()
    print("absolute medians, seconds (tarvek steps: -c / cc / -s)")
    for label, v in results.items():
        med, st = v["median"], v["steps"]
        parts = " ".join(f"{r}={med[r]:.3f}" for r in med)
        ts = st["tarvek"]
        print(f"{label:>11}: {parts}  [tarvek {ts['-c']:.3f} / {ts['cc']:.3f} / "
              f"{ts['-s']:.3f}]")
    print()
    print("bytes read (strace): -c from data files / in all; "
          "-s from data files, from the library")
    for label, v in results.items():
        c, s = v["c_reads"], v["s_reads"]
        print(f"{label:>11}: -c {c['data_bytes']} / {c['all_bytes']};  "
              f"-s {s['data_bytes']} of {v['bytes']} data bytes, "
              f"library {s['library_bytes']}; stored {v['stored']} files")

    if any("edit_loop" in v for v in results.values()):
        print()
        print("edit loop: the CMake function's rebuild under Ninja after an edit "
              "÷ tarvek -s --build alone, ÷ the ld and incbin routes (which rebuild "
              "whole); s-build ÷ (cp of the library + rm of a file of its size); "
              "* = the rebuild ran a compiler or linker")
        for label, v in results.items():
            e = v.get("edit_loop")
            if not e:
                continue
            med, em = v["median"], e["median"]
            cells = []
            for r in EDITS:
                mark = "*" if e["compiled"][r] else " "
                cells.append(f"{r}{mark} ÷s {em[r] / em['s-build']:5.2f} "
                             f"÷ld {em[r] / med['ld']:5.2f} ÷incbin {em[r] / med['incbin']:5.2f}")
            print(f"{label:>11} | " + " | ".join(cells) +
                  f" | s-build ÷ cp-rm {em['s-build'] / em['cp-rm']:5.2f}")
        for label, v in results.items():
            e = v.get("edit_loop")
            if e:
                print(f"{label:>11}: " + " ".join(f"{r}={t:.3f}" for r, t in e["median"].items()))
        print()
        print("peak memory of a store-only rebuild after a one-byte edit, KiB: each "
              "tarvek step as the build runs it, and tarvek -s --build alone")
        for label, v in results.items():
            pk = v.get("edit_loop", {}).get("peak_kib")
            if pk:
                print(f"{label:>11}: " + " ".join(f"{r}={k}" for r, k in pk.items()))
    if any("edit_loop_xfs" in v for v in results.values()):
        print()
        print("edit loop with the build tree on XFS with reflinks: the store in the "
              "build's mode after a one-byte edit, and the rebuild (cmake --build; "
              "ninja-byte: Ninja alone), seconds")
        for label, v in results.items():
            e = v.get("edit_loop_xfs")
            if e:
                print(f"{label:>11}: " + " ".join(f"{r}={t:.3f}" for r, t in e["median"].items()))

    series, small = {}, {}
    for label, v in results.items():
        x = v["bytes"] / 2**20
        if not label.startswith("4096"):
            for r, t in v.get("edit_loop", {}).get("median", {}).items():
                if r.startswith("edit-"):
                    series.setdefault("rebuild " + r[5:], []).append((x, t))
        for r, t in v["median"].items():
            if r in ("-s", "cat-lib", "cat-lib-sync", "flush", "empty"):
                continue
            if label.startswith("4096"):
                small[r] = (x, t)
            else:
                series.setdefault(r, []).append((x, t))
    for r in small:
        series.setdefault(r, [])
    if not write:
        return
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, "results.json"), "w") as f:
        json.dump({"runs": args.runs, "cflags": tools["cflags"], "lld": tools["lld"],
                   "sets": results}, f, indent=1)
    svg = os.path.join(args.results, "scaling.svg")
    svg_plot(svg, series, small)
    print()
    print(f"plot: {svg}")
    print(f"figures: {os.path.join(args.results, 'results.json')}")


if __name__ == "__main__":
    sys.exit(main())
