#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

The layers, lowest first, are those of ARCHITECTURE.md: a folder may include headers of its own
layer and of the layers before it. A folder belongs to the longest layer path that contains it;
folders that share a rank (admin and api) may use each other.
"""
import pathlib
import re
import sys

LAYERS = [
    ["base"],
    ["core/der"],
    ["core/algo/keccak"],
    ["core/algo/mldsa"],
    ["core/algo/slhdsa"],
    ["core/algo"],
    ["core/cert"],
    ["core/crl"],
    ["core/cms"],
    ["common"],
    ["db"],
    ["certinspect"],
    ["acme/state"],
    ["acme/http"],
    ["acme/signer"],
    ["acme/engine"],
    ["acme/endpoints"],
    ["acme/enrol"],
    ["acme/admin", "acme/api"],
    ["acme/server"],
    ["acme/setup"],
    ["acme/cli"],
]
RANK = {path: rank for rank, paths in enumerate(LAYERS) for path in paths}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path: str):
    """The rank and layer of a repository-relative path, or None outside every layer."""
    best = None
    for layer, rank in RANK.items():
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best[1]):
                best = (rank, layer)
    return best


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    for top in {layer.split("/")[0] for layer in RANK}:
        for file in sorted((root / top).rglob("*")):
            if file.suffix not in (".cpp", ".hpp", ".h", ".cc") or not file.is_file():
                continue
            rel = file.relative_to(root).as_posix()
            own = layer_of(rel)
            if own is None:
                continue
            for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = layer_of(match.group(1))
                if target is not None and target[0] > own[0]:
                    faults.append(f"{rel}:{number}: {own[1]}/ includes {match.group(1)} of the higher layer {target[1]}/")
    for fault in faults:
        print(fault)
    if faults:
        print(f"layering: {len(faults)} include(s) of a higher layer")
        return 1
    print("layering: every include points at its own layer or one below it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
