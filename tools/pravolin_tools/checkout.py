"""Where the tools find the checkout they belong to: its top, and the files in it by their path from there."""
import os

# tools/pravolin_tools/checkout.py -> the checkout's top.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def path(*parts):
    """The file at `parts` (e.g. "build", "host", "sim", "loop-cycles") from the checkout's top."""
    return os.path.join(ROOT, *parts)
