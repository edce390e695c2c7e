#!/usr/bin/python3
"""zod_layers_check - hold the framework's #include graph to its layers.

Reads the layer map that the build writes (zod_layers.txt: each layer, the
layers it links, its files) and the sources of lib/zod/common.  Fails when a
file of the folder belongs to no layer, when a file includes a header of a
layer that its own layer does not reach through its links, or when the
links of the layers form a cycle.  With --dot it prints the layer graph and
the file graph instead, in Graphviz form, for a reader."""
import os
import re
import sys


def read_map(path):
    uses, layer_of = {}, {}
    for line in open(path):
        words = line.split()
        if not words:
            continue
        if words[0] == 'layer':
            uses[words[1]] = set(words[2:])
        elif words[0] == 'file':
            layer_of[words[2]] = words[1]
    return uses, layer_of


def reach(uses):
    """reach - every layer each layer may use; raises on a cycle."""
    done, out = set(), {}

    def visit(layer, path):
        if layer in path:
            raise SystemExit('layer cycle: ' + ' -> '.join(path + [layer]))
        if layer in done:
            return out[layer]
        below = set()
        for u in uses.get(layer, ()):
            below |= {u} | visit(u, path + [layer])
        done.add(layer)
        out[layer] = below
        return below

    for layer in uses:
        visit(layer, [])
    return out


def includes(path):
    """includes - the quoted includes without a folder: this folder's own
    headers (a folder names another library's, as in "zozu/logging.h")."""
    text = open(path, errors='replace').read()
    return [m for m in re.findall(r'^\s*#\s*include\s+"([^"/]+)"', text, re.M)]


def main():
    args = [a for a in sys.argv[1:] if a != '--dot']
    if len(args) != 2:
        raise SystemExit('usage: zod_layers_check.py [--dot] LAYER_MAP SOURCE_DIR')
    uses, layer_of = read_map(args[0])
    src = args[1]
    below = reach(uses)
    files = sorted(f for f in os.listdir(src) if f.endswith(('.cpp', '.h')))
    faults = [f'{f}: in no layer' for f in files if f not in layer_of]
    edges = []
    for f in files:
        for inc in includes(os.path.join(src, f)):
            if inc not in layer_of or inc == f:
                continue  # a header of another library or the system
            a, b = layer_of.get(f), layer_of[inc]
            edges.append((f, inc))
            if a and a != b and b not in below[a]:
                faults.append(f'{f} ({a}) includes {inc} ({b}), a layer {a} does not use')
    if '--dot' in sys.argv:
        print('digraph zod {')
        for layer, us in sorted(uses.items()):
            for u in sorted(us):
                print(f'  "{layer}" -> "{u}";')
        for a, b in edges:
            print(f'  "{a}" -> "{b}" [color=gray];')
        print('}')
        return
    for fault in faults:
        print(fault)
    sys.exit(1 if faults else 0)


if __name__ == '__main__':
    main()
