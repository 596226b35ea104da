"""gdb script of tools/trace-read: from the second read_at on, logs every function
of src/ entered (its file and name), without stopping."""

import glob
import os

import gdb

SOURCES = os.environ["TRACE_SRC"]
OUT = os.environ["TRACE_OUT"]


def log_entry():
    frame = gdb.selected_frame()
    symtab = frame.find_sal().symtab
    path = symtab.filename.split(SOURCES + "/")[-1] if symtab else "?"
    with open(OUT, "a") as out:
        out.write(f"{path}\t{frame.name()}\n")


def trace_every_function():
    for source in sorted(glob.glob(SOURCES + "/*/*.cpp") + glob.glob(SOURCES + "/*/*.h")):
        gdb.execute(f"rbreak {source}:.", to_string=True)
    for breakpoint in gdb.breakpoints():
        breakpoint.silent = True
        breakpoint.commands = "python log_entry()\ncontinue"


gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("set breakpoint pending on")
# The extension's functions exist once it is loaded.
gdb.execute("catch load _quorvelin")
gdb.execute("run")
gdb.breakpoints()[0].delete()
gdb.execute("rbreak ::read_at(", to_string=True)
for entry in gdb.breakpoints():
    entry.ignore_count = 1
gdb.execute("continue")
for entry in gdb.breakpoints():
    entry.delete()
trace_every_function()
log_entry()
gdb.execute("continue")
