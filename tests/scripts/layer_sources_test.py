#!/usr/bin/env python3
"""The build's layer libraries hold the files scripts/check-layers puts in each layer:
the build's list (layer_sources.txt, "<layer> <file>" a line) and `check-layers
--sources` name the same layer for every source file.
Usage: layer_sources_test.py <check-layers> <src-folder> <layer_sources.txt>
"""
import subprocess
import sys


def pairs(text):
    return {tuple(line.split(" ", 1)) for line in text.splitlines() if line}


def main():
    script, src, built = sys.argv[1:4]
    checked = subprocess.run([sys.executable, script, "--sources", src], capture_output=True, text=True, check=True)
    with open(built, encoding="utf-8") as f:
        build = pairs(f.read())
    check = pairs(checked.stdout)
    for layer, path in sorted(build - check):
        print(f"the build puts {path} in {layer}; check-layers does not")
    for layer, path in sorted(check - build):
        print(f"check-layers puts {path} in {layer}; the build does not")
    return 0 if build == check and build else 1


if __name__ == "__main__":
    sys.exit(main())
