"""A program of the runtime (Node, the model server) that only answers "--version"."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import double_common  # noqa: E402

VERSIONS = {"node": "v20.11.1\n", "llama-server": "version: 1 (stand-in)\n"}


def main():
    program = sys.argv[1]
    words = [program] + sys.argv[2:]
    scenario = double_common.load_scenario()
    double_common.record_command(scenario, program, sys.argv[2:])
    double_common.act(double_common.behaviour(scenario, words), VERSIONS.get(program, ""))


main()
