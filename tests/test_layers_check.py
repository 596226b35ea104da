"""tools/check-layers on small source trees built in a temp folder."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "tools" / "check-layers"


def make_tree(tmp_path, files):
    src = tmp_path / "src"
    src.mkdir()
    for name, text in files.items():
        path = src / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return src


def check(tmp_path, files):
    """The script's exit status and the lines it prints, on a tree of `files`."""
    done = subprocess.run([sys.executable, str(SCRIPT), "--src", str(make_tree(tmp_path, files))],
                          capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


@pytest.mark.parametrize("files", [
    {},
    {"platform/a.h": '#include "platform/b.h"\n#include <vector>\n'},
    {"module/m.cpp": '#include "file/f.h"\n#include "engine/e.h"\n#include "pools/p.h"\n'
                     '#include "config/c.h"\n#include "py/g.h"\n#include "platform/w.h"\n'},
    {"py/g.cpp": '#include "g.h"\n#include "./g.h"\n#include "../platform/w.h"\n'},
    {"engine/e.cpp": '// #include "module/m.h"\n/* #include "module/m.h" */\n'
                     'const char *s = "#include \\"module/m.h\\"";\n'},
    {"file/CMakeLists.txt": 'set(x "#include \\"module/m.h\\"")\n', "file/notes.md": "#include \"module/m.h\"\n"},
], ids=["empty", "own-folder", "every-lower-layer", "beside-and-relative", "not-directives",
        "not-sources"])
def test_allowed(tmp_path, files):
    assert check(tmp_path, files) == (0, [])


@pytest.mark.parametrize("files, expected", [
    ({"platform/a.cpp": '#include "py/g.h"\n'},
     ["src/platform/a.cpp:1: platform includes higher layer py (py/g.h)"]),
    ({"py/g.h": '#pragma once\n  #  include "config/c.h"\n'},
     ["src/py/g.h:2: py includes higher layer config (config/c.h)"]),
    ({"pools/p.cpp": '#include "../engine/e.h"\n'},
     ["src/pools/p.cpp:1: pools includes higher layer engine (../engine/e.h)"]),
    ({"engine/e.cpp": '#include "file/f.h"\n#include "platform/w.h"\n#include "module/m.h"\n'},
     ["src/engine/e.cpp:1: engine includes higher layer file (file/f.h)",
      "src/engine/e.cpp:3: engine includes higher layer module (module/m.h)"]),
    ({"file/f.cpp": '#include "util/u.h"\n'},
     ["src/file/f.cpp:1: file includes unknown folder 'util' (util/u.h)"]),
    ({"file/f.cpp": '#include "../../outside/x.h"\n'},
     ["src/file/f.cpp:1: file includes unknown folder '../outside/x.h' (../../outside/x.h)"]),
    ({"util/u.cpp": '#include "platform/w.h"\n'},
     ["src/util/u.cpp: unknown folder 'util' (not in the layer order)"]),
    ({"loose.cpp": "int x;\n"},
     ["src/loose.cpp: a source file outside the layer folders"]),
], ids=["platform-up", "spaced-directive", "relative-up", "only-the-higher-ones",
        "unknown-included", "outside-src", "unknown-folder", "loose-file"])
def test_violations(tmp_path, files, expected):
    assert check(tmp_path, files) == (1, expected)


def test_missing_source_root(tmp_path):
    done = subprocess.run([sys.executable, str(SCRIPT), "--src", str(tmp_path / "nowhere")],
                          capture_output=True, text=True)
    assert done.returncode == 2
    assert "is not a folder" in done.stderr
