#!/usr/bin/python3
"""Checks the thread-safety annotations of the production libraries with clang.

Usage: thread_safety_check.py BUILD_DIR [CLANG]

Takes the compile commands of the plain g++ build (BUILD_DIR/compile_commands.json),
keeps those of production libraries (no tests, benchmarks or test support)
whose sources, or the headers these include themselves, carry annotations, and
runs each once through clang with -fsyntax-only -Wthread-safety -Werror: no
object is made, only the analysis of GUARDED_BY, REQUIRES and EXCLUDES
(thread_utils/thread_annotations.hpp). Other warnings are off here: the g++
build owns them. g++'s own precompiled header is not used (clang cannot read it).
Exits non-zero with clang's messages when any annotation is broken.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

# Targets that are not production code: test programs, benchmarks, test support.
NOT_PRODUCTION = re.compile(r"(_tests|_bench|testing|_test_addon|_test_pch|_test_build|testbuild|_fake_[a-z_]+|"
                            r"_headers_gnu_test)$")


def target_of(entry):
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", entry.get("output", "") or entry["command"])
    return m.group(1) if m else None


ANNOTATION = re.compile(r"\b(GUARDED_BY|PT_GUARDED_BY|REQUIRES|REQUIRES_SHARED|EXCLUDES|ACQUIRE|RELEASE|"
                        r"ASSERT_CAPABILITY|NO_THREAD_SAFETY_ANALYSIS)\(|\bNO_THREAD_SAFETY_ANALYSIS\b")
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def annotated(entry, args):
    """Whether the source (each file of a unity batch), or a header it
    includes itself, carries an annotation: the analysis has nothing to check
    elsewhere, and parsing costs most of the time."""
    include_dirs = [a[2:] for a in args if a.startswith("-I")] + [args[i + 1] for i, a in enumerate(args[:-1])
                                                                  if a in ("-I", "-isystem")]
    text = read(entry["file"])
    sources = [entry["file"]]
    if "/Unity/unity_" in entry["file"]:
        sources = QUOTED_INCLUDE.findall(text)
    for source in sources:
        source_text = read(source)
        if ANNOTATION.search(source_text):
            return True
        here = os.path.dirname(source)
        for header in QUOTED_INCLUDE.findall(source_text):
            for base in [here] + include_dirs:
                path = os.path.join(entry["directory"], base, header)
                if os.path.exists(path):
                    if ANNOTATION.search(read(path)):
                        return True
                    break
    return False


def clang_command(entry, clang):
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = [clang]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a == "-include" or a == "-c":
            skip = a == "-include"
            continue
        # g++'s precompiled header, its warnings and its code-generation
        # options mean nothing to a syntax-only clang run.
        if a.startswith(("-W", "-fsanitize", "-fno-sanitize", "-g", "-O", "-MD", "-MMD", "-fdiagnostics")):
            continue
        if a.endswith("cmake_pch.hxx") or a == entry["file"]:
            continue
        out.append(a)
    return out + ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror", entry["file"]]


def main():
    build = sys.argv[1]
    clang = sys.argv[2] if len(sys.argv) > 2 else "clang++-16"
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    production = [e for e in entries
                  if e["file"].endswith((".cpp", ".cxx")) and target_of(e) and not NOT_PRODUCTION.search(target_of(e))]
    checked = [e for e in production
               if annotated(e, e["arguments"] if "arguments" in e else shlex.split(e["command"]))]
    if not checked:
        print("thread-safety check: no production sources in " + build, file=sys.stderr)
        return 1

    def run(entry):
        r = subprocess.run(clang_command(entry, clang), cwd=entry["directory"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        return entry, r.returncode, r.stdout

    start = time.monotonic()
    failed = 0
    jobs = len(os.sched_getaffinity(0))
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for entry, rc, output in pool.map(run, checked):
            if rc != 0:
                failed += 1
                print(f"{target_of(entry)}: {entry['file']}\n{output}", file=sys.stderr)
    seconds = time.monotonic() - start
    print(f"thread-safety check: {len(checked)} of {len(production)} production sources annotated, {failed} failed, "
          f"{seconds:.1f} s on {jobs} cores")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
