"""Sub-interpreters are refused at import with ImportError, and refusing one
changes nothing for the main interpreter: its AsyncFile keeps working and the
process ends cleanly. Each case runs in a fresh interpreter."""

import pytest

from conftest import run_python

# Each way of running code in another interpreter that CPython 3.13 offers, as
# an expression evaluating to that interpreter's ImportError text.
WAYS = {
    # A legacy interpreter sharing the main one's allocator, as mod_wsgi makes.
    "testcapi_legacy": '''
import _testcapi
def imported_elsewhere():
    r, w = os.pipe()
    code = (f"import os\\ntry:\\n    import _quorvelin\\n    os.write({w}, b'imported')\\n"
            f"except ImportError as e:\\n    os.write({w}, str(e).encode())\\n")
    _testcapi.run_in_subinterp(code)
    os.close(w)
    text = os.read(r, 1000).decode()
    os.close(r)
    return text
''',
    "interpreters_legacy": '''
import _interpreters
def imported_elsewhere():
    interp = _interpreters.create("legacy")
    failure = _interpreters.exec(interp, "import _quorvelin")
    _interpreters.destroy(interp)
    return failure.msg if failure is not None else "imported"
''',
    "interpreters_isolated": '''
import _interpreters
def imported_elsewhere():
    interp = _interpreters.create()
    failure = _interpreters.exec(interp, "import _quorvelin")
    _interpreters.destroy(interp)
    return failure.msg if failure is not None else "imported"
''',
}

OURS = "_quorvelin cannot be imported in a sub-interpreter; import it in the main interpreter"
REFUSAL = {
    "testcapi_legacy": OURS,
    "interpreters_legacy": OURS,
    # An isolated interpreter is refused by CPython itself, for the definition's
    # slot, before any step of the module runs.
    "interpreters_isolated": "module _quorvelin does not support loading in subinterpreters",
}


def available(way):
    module = "_testcapi" if way.startswith("testcapi") else "_interpreters"
    try:
        __import__(module)
    except ImportError:
        return pytest.mark.skip(reason=f"{module} is not importable in this CPython build")
    return ()


@pytest.mark.parametrize("first", ["sub_interpreter_first", "main_first"])
@pytest.mark.parametrize("way", [pytest.param(w, marks=available(w)) for w in WAYS])
def test_sub_interpreters_are_refused_and_the_main_one_keeps_working(tmp_path, way, first):
    path = tmp_path / "f.bin"
    path.write_bytes(b"main interpreter")
    code = "import asyncio, os\n" + WAYS[way] + f'''
refusals = [imported_elsewhere()] if {first == "sub_interpreter_first"} else []
import _quorvelin
refusals.append(imported_elsewhere())

async def main():
    f = _quorvelin.AsyncFile({str(path)!r}, "rb")
    data = await f.read()
    await f.close()
    return data

print(asyncio.run(main()))
print(sorted(set(refusals)))
'''
    result = run_python(code)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    data, refusals = result.stdout.splitlines()
    assert data == "b'main interpreter'"
    assert refusals == repr([REFUSAL[way]])
