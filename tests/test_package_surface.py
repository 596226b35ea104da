"""What the public modules show: their API and nothing else, a docstring for each
public callable, descriptions of this library rather than of the native module's
design, and the package's version."""

import importlib
import importlib.metadata
import inspect
import pathlib
import pydoc

import pytest

import _quorvelin
import quorvelin

# Each public module whose dir() shows only its API; another joins the table once
# it does. A name not importable yet is skipped.
CLEAN_MODULES = ["quorvelin", "quorvelin.tempfile"]
# Public names a module shows beside its __all__.
EXTRA = {"quorvelin": {"__version__"}}


def module(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        pytest.skip(f"{name} is not part of the package (yet)")


@pytest.mark.parametrize("name", CLEAN_MODULES)
def test_dir_shows_only_the_api(name):
    shown = set(dir(module(name)))
    public = set(module(name).__all__) | EXTRA.get(name, set())
    assert shown == public
    assert not [entry for entry in module(name).__all__ if entry.startswith("_")]
    for entry in public:
        getattr(module(name), entry)


def documented(member):
    """Functions, classes and properties (not modules or type aliases)."""
    if isinstance(member, (staticmethod, classmethod)):
        member = member.__func__
    return inspect.isroutine(member) or inspect.isclass(member) or isinstance(member, property)


def public_callables(owner):
    for name in owner.__all__:
        member = inspect.getattr_static(owner, name)
        if not documented(member):
            continue
        yield name, member
        if inspect.isclass(member):
            for method, inner in vars(member).items():
                if not method.startswith("_") and documented(inner):
                    yield f"{name}.{method}", inner


@pytest.mark.parametrize("name", CLEAN_MODULES)
def test_every_public_callable_has_a_docstring(name):
    missing = [entry for entry, member in public_callables(module(name))
               if not inspect.getdoc(member)]
    assert missing == []


NATIVE_FUNCTIONS = [name for name in quorvelin.__all__
                    if callable(getattr(_quorvelin, name, None)) and name != "AsyncFile"]


@pytest.mark.parametrize("name", NATIVE_FUNCTIONS)
def test_module_functions_describe_this_library(name):
    ours, native = getattr(quorvelin, name), getattr(_quorvelin, name)
    doc = inspect.getdoc(ours)
    assert doc and doc != inspect.getdoc(native)
    assert "Windows" not in doc and "IOCP" not in doc
    # The native module keeps its own texts.
    assert "configure quorvelin with a dictionary" in _quorvelin.configure.__doc__.lower()


def test_help_describes_the_package():
    text = pydoc.render_doc(quorvelin, renderer=pydoc.plaintext)
    assert "never holds the event loop" in text
    assert f"VERSION\n    {quorvelin.__version__}" in text
    assert "Cross-platform async file I/O module" not in text


def test_the_version_is_the_installed_one():
    assert isinstance(quorvelin.__version__, str) and quorvelin.__version__.count(".") >= 2
    try:
        installed = importlib.metadata.distribution("quorvelin")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("no installed metadata")
    located = pathlib.Path(installed.locate_file("quorvelin/__init__.py"))
    if not located.exists() or not located.samefile(quorvelin.__file__):
        pytest.skip("run from the source tree: the installed metadata is another copy's")
    assert quorvelin.__version__ == installed.version
