#!/usr/bin/env python3
"""The compiler launcher of the precompiled headers' donors (cmake/vt_pch.cmake).

Usage: vt_pch_sum.py SOURCE_DIR BINARY_DIR [LAUNCHER...] -- COMPILER ARGS...

Runs LAUNCHER COMPILER ARGS (the compiler cache). When the command makes a precompiled header
(-Xclang -emit-pch ... -o HEADER) and succeeds, writes HEADER.sum: a digest of what the header is
made of without the paths of this checkout and its build tree, which the compiler cache hashes in
place of the header. The digest covers the compiler (its version text and the size and time of
its executable, as the cache checks a compiler), the command (with the two trees' paths replaced
by fixed names) and the text of every header it holds as the command preprocesses it, line
markers included (with the same replacement). Two checkouts of the same sources built with the
same compiler and options get the same digest; a change to a header, an option or the compiler
gives another. An old digest is removed before the header is made, so that none outlives it.
"""
import hashlib
import os
import subprocess
import sys

# Options of the command that are left out when preprocessing, with the number of arguments each
# takes: the output and the dependency file.
DROPPED = {"-o": 1, "-c": 0, "-MD": 0, "-MT": 1, "-MF": 1}


def output_of(args):
    for i, a in enumerate(args[:-1]):
        if a == "-o":
            return args[i + 1]
    return None


def makes_pch(args):
    return any(a == "-Xclang" and b == "-emit-pch" for a, b in zip(args, args[1:]))


def preprocess_command(args):
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in DROPPED:
            i += 1 + DROPPED[a]
            continue
        if a == "-Xclang" and i + 1 < len(args) and args[i + 1] == "-emit-pch":
            i += 2
            continue
        out.append(a)
        i += 1
    return out + ["-E", "-o", "-"]


def digest_of(args, source_dir, binary_dir):
    # The build tree first: it may lie inside the checkout.
    replacements = []
    for path, name in ((binary_dir, b"<build>"), (source_dir, b"<source>")):
        for form in {path, os.path.realpath(path)}:
            replacements.append((form.encode(), name))

    def relocated(data):
        for old, new in replacements:
            data = data.replace(old, new)
        return data

    digest = hashlib.sha256()
    compiler = args[0]
    digest.update(subprocess.run([compiler, "--version"], check=True,
                                 capture_output=True).stdout)
    st = os.stat(os.path.realpath(compiler))
    digest.update(f"{st.st_size} {st.st_mtime_ns}\n".encode())
    digest.update(relocated("\0".join(args).encode()))
    text = subprocess.run(preprocess_command(args), check=True, capture_output=True).stdout
    digest.update(relocated(text))
    return digest.hexdigest()


def main():
    argv = sys.argv[1:]
    if len(argv) < 4 or "--" not in argv[2:]:
        sys.exit(__doc__)
    source_dir, binary_dir = argv[0], argv[1]
    split = argv.index("--", 2)
    launcher, args = argv[2:split], argv[split + 1:]
    pch = output_of(args) if makes_pch(args) else None
    if pch:
        try:
            os.unlink(pch + ".sum")
        except FileNotFoundError:
            pass
    rc = subprocess.run(launcher + args).returncode
    if rc != 0 or not pch:
        return rc
    tmp = pch + ".sum.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(digest_of(args, source_dir, binary_dir) + "\n")
    os.replace(tmp, pch + ".sum")
    return 0


if __name__ == "__main__":
    sys.exit(main())
