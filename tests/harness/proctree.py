"""The processes a program started, read from /proc: for scripts that stop or measure a program
together with its children (WebKit's helpers, the capture helpers)."""
from pathlib import Path


def descendants(pid):
    """Every process below `pid` (not `pid` itself), each before its own children."""
    children = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(stat.parent.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found
