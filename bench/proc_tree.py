#!/usr/bin/env python3
"""What a process and all its descendants use, for the benchmarks.

  proc_tree.py cpu PID    CPU seconds (user + system, the reaped children's included)
  proc_tree.py pss PID    proportional set size in MiB (smaps_rollup), summed
"""
import os
import sys


def tree(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += children.get(pid, [])
    return out


def cpu(root):
    total = 0
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read()
        except OSError:
            continue
        v = fields[fields.rindex(")") + 2:].split()
        total += sum(int(x) for x in v[11:15])
    return total / os.sysconf("SC_CLK_TCK")


def pss(root):
    total_kb = 0
    for pid in tree(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total_kb += int(line.split()[1])
        except OSError:
            continue
    return total_kb / 1024


if __name__ == "__main__":
    what, pid = sys.argv[1], int(sys.argv[2])
    print(f"{cpu(pid):.3f}" if what == "cpu" else f"{pss(pid):.1f}")
