"""quorvelin.configure: keywords or the native dict, names and types checked before
the native module sees them; the other module functions as the package shows them."""

import typing

import pytest

import _quorvelin
import quorvelin
from quorvelin._configure import Settings


@pytest.fixture(autouse=True)
def fresh_config():
    quorvelin.reset_config()
    yield
    quorvelin.reset_config()


def test_the_checked_settings_are_the_native_ones():
    native = _quorvelin.get_config()
    assert {key: type(value) for key, value in native.items()} == typing.get_type_hints(Settings)
    doc = quorvelin.configure.__doc__
    assert all(f"``{key}``" in doc for key in native)


@pytest.mark.parametrize("call, expected", [
    (lambda: quorvelin.configure(buffer_size=4096, io_uring_sqpoll=True),
     {"buffer_size": 4096, "io_uring_sqpoll": True}),
    (lambda: quorvelin.configure({"buffer_size": 4096, "adaptive_batch": False}),
     {"buffer_size": 4096, "adaptive_batch": False}),
    (lambda: quorvelin.configure({"buffer_size": 4096}, close_timeout_ms=10),
     {"buffer_size": 4096, "close_timeout_ms": 10}),
    (lambda: quorvelin.configure(), {}),
    (lambda: quorvelin.configure({}), {}),
    (lambda: quorvelin.configure(io_worker_count=128, io_thread_limit=1),
     {"io_worker_count": 128, "io_thread_limit": 1}),
    (lambda: quorvelin.configure(handle_pool_max_per_key=2**31, handle_pool_max_total=2**31),
     {"handle_pool_max_per_key": 2**31, "handle_pool_max_total": 2**31}),
])
def test_configure_takes_keywords_or_the_native_dict(call, expected):
    defaults = quorvelin.get_config()
    call()
    assert quorvelin.get_config() == {**defaults, **expected}


def test_configure_takes_index_objects_and_mappings():
    class Index:
        def __index__(self):
            return 77

    class Settings(dict):
        pass

    quorvelin.configure(Settings(buffer_pool_max=Index()))
    assert quorvelin.get_config()["buffer_pool_max"] == 77


@pytest.mark.parametrize("args, kwargs, error, message", [
    # Unknown names, as a function given an unexpected keyword argument.
    ((), {"bufer_size": 1}, TypeError,
     "configure() got an unexpected keyword argument 'bufer_size'. Did you mean 'buffer_size'?"),
    (({"enable_debug_log": True},), {}, TypeError,
     "configure() got an unexpected keyword argument 'enable_debug_log'"),
    (({1: 2},), {}, TypeError, "configure() keywords must be strings"),
    (({"buffer_size": 1},), {"buffer_size": 2}, TypeError,
     "configure() got multiple values for keyword argument 'buffer_size'"),
    (([("buffer_size", 1)],), {}, TypeError,
     "configure() argument must be a dict of settings, not list"),
    # Types.
    ((), {"buffer_size": "1"}, TypeError, "configure() argument 'buffer_size' must be int, not str"),
    ((), {"buffer_size": 1.5}, TypeError,
     "configure() argument 'buffer_size' must be int, not float"),
    ((), {"buffer_size": True}, TypeError,
     "configure() argument 'buffer_size' must be int, not bool"),
    ((), {"io_worker_count": None}, TypeError,
     "configure() argument 'io_worker_count' must be int, not None"),
    ((), {"adaptive_batch": 1}, TypeError,
     "configure() argument 'adaptive_batch' must be bool, not int"),
    (({"io_uring_sqpoll": None},), {}, TypeError,
     "configure() argument 'io_uring_sqpoll' must be bool, not None"),
    # Ranges: what the native field cannot hold, then the native module's own words.
    ((), {"io_worker_count": -1}, ValueError,
     "configure() argument 'io_worker_count' is out of range: -1"),
    ((), {"io_thread_limit": 2**32}, ValueError,
     "configure() argument 'io_thread_limit' is out of range: 4294967296"),
    ((), {"buffer_size": 2**64}, ValueError,
     "configure() argument 'buffer_size' is out of range: 18446744073709551616"),
    ((), {"io_worker_count": 129}, ValueError, "io_worker_count must be 0-128"),
    ((), {"iocp_batch_size": 0}, ValueError, "iocp_batch_size must be 1-256"),
    ((), {"close_timeout_ms": 30001}, ValueError, "Invalid configuration"),
    ((), {"handle_pool_max_per_key": 100, "handle_pool_max_total": 50}, ValueError,
     "Invalid configuration"),
    ((), {"handle_pool_max_per_key": 2**31 + 1, "handle_pool_max_total": 2**31 + 1}, ValueError,
     "handle pool limits are too large"),
])
def test_configure_refuses_and_changes_nothing(args, kwargs, error, message):
    quorvelin.configure(buffer_size=4096, buffer_pool_max=7)
    before = quorvelin.get_config(), quorvelin.get_handle_pool_limits()
    with pytest.raises(error) as raised:
        # Valid settings given with a bad one are not applied either.
        quorvelin.configure(*args, **{"close_timeout_ms": 5, **kwargs})
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert (quorvelin.get_config(), quorvelin.get_handle_pool_limits()) == before


def test_the_other_functions_reach_the_native_ones():
    quorvelin.set_handle_pool_limits(3, 9)
    quorvelin.set_iocp_worker_count(5)
    quorvelin.set_worker_count(7)
    quorvelin.drain_handle_pool()
    quorvelin.drain_buffer_pool()
    assert quorvelin.get_handle_pool_limits() == (3, 9)
    config = quorvelin.get_config()
    assert (config["handle_pool_max_per_key"], config["io_worker_count"]) == (3, 5)
    assert quorvelin.get_backend_info() == _quorvelin.get_backend_info()
    with pytest.raises(ValueError, match="worker count"):
        quorvelin.set_iocp_worker_count(129)
    with pytest.raises(RuntimeError, match="worker count"):
        quorvelin.set_worker_count(129)
    quorvelin.reset_config()
    assert quorvelin.get_config() == _quorvelin.get_config()
    assert quorvelin.get_handle_pool_limits() == (64, 2048)
