"""Where a test or demo puts an extra build of the program.

The compiler cache rewrites the absolute paths under the checkout relative to the build folder, so
objects are shared only between build folders at the same depth below the checkout. An extra build
next to the main build folder (build/ -> build-<name>/) takes every object whose flags did not
change from the main build instead of compiling the program again.
"""
import os


def beside(binary_dir, name):
    """The folder <binary_dir>-<name>, beside the build folder the caller belongs to."""
    binary_dir = os.path.abspath(binary_dir)
    return binary_dir.rstrip(os.sep) + "-" + name
