#!/usr/bin/env python3
"""Benchmarks of tarvek against the usual ways to embed data in a library.

Builds tarvek (release) into build-bench/, makes a data set, and times in one
run, side by side:
  1. tarvek -c, cc, tarvek -s            against  ld -r -b binary + cc -shared
  2. the same tarvek route on a smaller set  against  xxd -i + cc -shared
  3. tarvek -s alone                      against  cat of the library and files,
                                                   and the same cat with its output
                                                   flushed to disk (as the store does)
  4. the store of 4096 small files (sorting and writing 4096 records)
Wall time is the best of --runs runs; peak memory (max RSS) comes from
/usr/bin/time. Results are printed as ratios.

  bench/run.py [--files 512] [--mib 64] [--small-mib 16] [--runs 3]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sh(cmd, cwd=None, env=None):
    subprocess.run(cmd, shell=True, check=True, cwd=cwd, env=env,
                   stdout=subprocess.DEVNULL)


def measure(cmd, runs, cwd=None, env=None):
    """Best wall time in seconds and the largest max RSS in KiB of one step."""
    best = None
    peak = 0
    for _ in range(runs):
        out = tempfile.mktemp()
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out, "sh", "-c", cmd],
                       check=True, cwd=cwd, env=env, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        with open(out) as f:
            peak = max(peak, int(f.read().split()[-1]))
        os.unlink(out)
        best = elapsed if best is None else min(best, elapsed)
    return best, peak


def route(steps, runs, cwd, env):
    """Times a route of shell steps run in order; memory is the largest step."""
    total = 0.0
    peak = 0
    for step in steps:
        t, m = measure(step, runs, cwd, env)
        total += t
        peak = max(peak, m)
    return total, peak


def make_home(home, files, total_bytes):
    size = total_bytes // files
    block = os.urandom(1 << 16)
    for i in range(files):
        d = os.path.join(home, "data", "d%02d" % (i % 16))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d.msb" % i), "wb") as f:
            left = size + (i % 8)  # sizes that are not all multiples of 8
            while left:
                n = min(left, len(block))
                f.write(block[:n])
                left -= n
    zone = os.path.join(home, "velcore", "zoneinfo")
    os.makedirs(zone, exist_ok=True)
    for name in ("tzsmall.dat", "tzlarge.dat"):
        with open(os.path.join(zone, name), "wb") as f:
            f.write(os.urandom(4096))


def data_files(home):
    found = []
    for root, _, names in os.walk(os.path.join(home, "data")):
        found += [os.path.relpath(os.path.join(root, n), home) for n in names]
    return sorted(found)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=512)
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--small-mib", type=int, default=16)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    build = os.path.join(TOP, "build-bench")
    stage = os.path.join(build, "stage")
    sh(f"cmake -S {TOP} -B {build} -DCMAKE_BUILD_TYPE=Release -DTARVEK_TESTS=OFF")
    sh(f"cmake --build {build} -j")
    sh(f"cmake --install {build} --prefix {stage}")
    tarvek = os.path.join(stage, "bin", "tarvek")
    cc = f"cc -O2 -shared -fPIC -I {stage}/include"
    link = f"-L {stage}/lib -lzep"

    work = tempfile.mkdtemp(prefix="tarvek-bench-")
    try:
        results = []

        def compare(title, ours, peer, runs_cwd, env, peer_runs=None):
            t_ours, m_ours = route(ours, args.runs, runs_cwd, env)
            t_peer, m_peer = route(peer, peer_runs or args.runs, runs_cwd, env)
            results.append((title, t_ours, t_peer, m_ours, m_peer))

        for label, mib, files in (("large", args.mib, args.files),
                                  ("small", args.small_mib, max(8, args.files // 8))):
            home = os.path.join(work, label)
            out = os.path.join(work, label + "-out")
            os.makedirs(out)
            make_home(home, files, mib << 20)
            env = dict(os.environ, VELMAR_HOME=home)
            env.pop("VEL_TZFILE", None)
            names = " ".join(data_files(home))
            tarvek_route = [
                f"{tarvek} -c 'data velcore/zoneinfo' > {out}/zepei.c",
                f"{cc} {out}/zepei.c {link} -o {out}/libzepei.so",
                f"{tarvek} -s {out}/libzepei.so 'data velcore/zoneinfo' > {out}/store.out",
            ]
            zone = "velcore/zoneinfo/tzsmall.dat velcore/zoneinfo/tzlarge.dat"
            if label == "large":
                ld_route = [
                    f"ld -r -b binary -o {out}/data.o {names} {zone}",
                    f"cc -shared -Wl,-z,noexecstack -o {out}/libld.so {out}/data.o",
                ]
                compare(f"{files} files, {mib} MiB: tarvek route vs ld -r -b binary",
                        tarvek_route, ld_route, home, env)
                sh(tarvek_route[0], home, env)
                sh(tarvek_route[1], home, env)
                store = [tarvek_route[2]]
                cat = [f"cat {out}/libzepei.so {names} {zone} > {out}/cat.out"]
                compare(f"{files} files, {mib} MiB: tarvek -s vs cat of library and files",
                        store, cat, home, env)
                # The store flushes its result to disk before it renames it
                # over the library; this peer pays for the same flush.
                synced = [cat[0] + f" && sync {out}/cat.out"]
                compare(f"{files} files, {mib} MiB: tarvek -s vs cat + sync of its output",
                        store, synced, home, env)
            else:
                xxd_route = [
                    f"for f in {names} {zone}; do xxd -i $f; done > {out}/xxd.c",
                    f"cc -O2 -shared -fPIC {out}/xxd.c -o {out}/libxxd.so",
                ]
                # the peer takes half a minute and more: one run is enough
                compare(f"{files} files, {mib} MiB: tarvek route vs xxd -i",
                        tarvek_route, xxd_route, home, env, peer_runs=1)

        # 4096 files: the sort and the record table of a full Catalog.
        home = os.path.join(work, "many")
        out = os.path.join(work, "many-out")
        os.makedirs(out)
        for i in range(4096):
            d = os.path.join(home, "m", "%c" % (65 + (i * 7919) % 26))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "N%04d.msb" % ((i * 2654435761) % 10000)), "ab") as f:
                f.write(b"x" * (i % 13))
        shutil.copytree(os.path.join(work, "small", "velcore"), os.path.join(home, "velcore"))
        env = dict(os.environ, VELMAR_HOME=home)
        count = len(os.listdir(os.path.join(home, "m")))
        sh(f"{tarvek} -c 'm' > {out}/zepei.c", home, env)
        sh(f"{cc} {out}/zepei.c {link} -o {out}/libzepei.so", home, env)
        t_many, m_many = measure(f"{tarvek} -s {out}/libzepei.so m > {out}/store.out",
                                 args.runs, home, env)
        with open(os.path.join(out, "store.out")) as f:
            stored = sum(1 for line in f if line.startswith('"'))

        print(f"{'comparison':62} {'ours s':>8} {'peer s':>8} {'time x':>7} "
              f"{'ours MiB':>9} {'peer MiB':>9} {'mem x':>6}")
        for title, to, tp, mo, mp in results:
            print(f"{title:62} {to:8.3f} {tp:8.3f} {to / tp:7.3f} "
                  f"{mo / 1024:9.1f} {mp / 1024:9.1f} {mo / mp:6.2f}")
        print(f"store of {stored} files in {count} directories: {t_many:.3f} s, "
              f"peak {m_many / 1024:.1f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
