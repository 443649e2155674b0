#!/usr/bin/python3
"""Splits a callgrind profile of the server into who spends the instructions.

  bench/callgrind_split.py CALLGRIND_OUT CALLS

Prints instructions per call (self cost, by the object the function lives
in: core itself, nghttp2, libprotobuf, libstdc++, libc) and heap
allocations per call by who asked (nghttp2's go through core's counting
allocator and are told apart by it). CALLS is how many calls the run made.
"""
import re
import sys
from collections import defaultdict

ALLOC = re.compile(r"^(malloc|calloc|realloc|operator new(\[\])?\(.*\))$")
NGHTTP2_ALLOCATOR = re.compile(r"Counted(Malloc|Calloc|Realloc)")


def component(obj, fn):
    if "libnghttp2" in obj:
        return "nghttp2"
    if "libprotobuf" in obj:
        return "libprotobuf"
    if "libstdc++" in obj:
        return "libstdc++"
    if "libc.so" in obj or "libc-" in obj or "ld-linux" in obj:
        return "libc (malloc, memcpy, syscall stubs)"
    if "vgpreload" in obj or "valgrind" in obj:
        return "valgrind"
    return "core (our code, Asio, inlined std)"


def main():
    path, calls = sys.argv[1], int(sys.argv[2])
    names = {"ob": {}, "fn": {}}
    self_cost = defaultdict(int)
    allocs = defaultdict(int)
    ob = fn = cob = cfn = ""
    after_calls = False
    pending_calls = 0

    def name(kind, rest):
        m = re.match(r"\((\d+)\)(?: (.*))?$", rest)
        if not m:
            return rest
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), "?")

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            key, _, rest = line.partition("=")
            if key in ("ob", "cob") and _:
                value = name("ob", rest)
                if key == "ob":
                    ob = value
                    cob = ob
                else:
                    cob = value
                continue
            if key in ("fn", "cfn") and _:
                value = name("fn", rest)
                if key == "fn":
                    fn = value
                    cob = ob
                else:
                    cfn = value
                continue
            if key == "calls" and _:
                pending_calls = int(rest.split()[0])
                after_calls = True
                continue
            if line[0] in "0123456789+-*":
                if after_calls:
                    # The inclusive cost of a call: not this function's own.
                    # operator new's own malloc is counted where new was called.
                    if ALLOC.match(cfn) and not fn.startswith("operator new"):
                        who = "nghttp2" if NGHTTP2_ALLOCATOR.search(fn) else component(ob, fn)
                        allocs[who] += pending_calls
                    after_calls = False
                    cob = ob
                    continue
                parts = line.split()
                if len(parts) >= 2 and parts[1].isdigit():
                    self_cost[component(ob, fn)] += int(parts[1])
    total = sum(v for k, v in self_cost.items() if k != "valgrind")
    print(f"instructions per call (self cost), {calls} calls:")
    for k, v in sorted(self_cost.items(), key=lambda kv: -kv[1]):
        if k == "valgrind":
            continue
        print(f"  {k:40s} {v / calls:8.0f}  {100 * v / total:5.1f}%")
    print(f"  {'total':40s} {total / calls:8.0f}")
    print("heap allocations per call, by who asked:")
    for k, v in sorted(allocs.items(), key=lambda kv: -kv[1]):
        print(f"  {k:40s} {v / calls:8.2f}")
    print(f"  {'total':40s} {sum(allocs.values()) / calls:8.2f}")


if __name__ == "__main__":
    main()
