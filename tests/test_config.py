import pytest

import _quorvelin as q

DEFAULTS = {
    "handle_pool_max_per_key": 64,
    "handle_pool_max_total": 2048,
    "io_worker_count": 0,
    "io_thread_limit": 64,
    "buffer_pool_max": 512,
    "buffer_size": 65536,
    "close_timeout_ms": 4000,
    "iocp_batch_size": 64,
    "io_uring_queue_depth": 256,
    "io_uring_sqpoll": False,
    "adaptive_batch": True,
    "adaptive_target_latency_us": 1000,
}


@pytest.fixture(autouse=True)
def fresh_config():
    q.reset_config()
    yield
    q.reset_config()


def state():
    return q.get_config(), q.get_handle_pool_limits()


def test_defaults_in_key_order():
    config = q.get_config()
    assert list(config.items()) == list(DEFAULTS.items())
    assert q.get_handle_pool_limits() == (64, 2048)


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"io_worker_count": 129}, ValueError, "io_worker_count must be 0-128"),
        ({"io_worker_count": -1}, RuntimeError, "bad cast"),
        ({"io_worker_count": 2**32}, RuntimeError, "bad cast"),
        ({"io_thread_limit": 0}, ValueError, "io_thread_limit must be 1-1024"),
        ({"io_thread_limit": 1025}, ValueError, "io_thread_limit must be 1-1024"),
        ({"io_thread_limit": -1}, RuntimeError, "bad cast"),
        ({"buffer_size": 1.5}, RuntimeError, "bad cast"),
        ({"buffer_size": "1"}, RuntimeError, "bad cast"),
        ({"adaptive_batch": 1}, RuntimeError, "bad cast"),
        ({"io_uring_sqpoll": None}, RuntimeError, "bad cast"),
        ({"iocp_batch_size": 0}, ValueError, "iocp_batch_size must be 1-256"),
        ({"iocp_batch_size": 257}, ValueError, "iocp_batch_size must be 1-256"),
        ({"adaptive_target_latency_us": 0}, ValueError, "adaptive_target_latency_us must be 1-10000"),
        ({"adaptive_target_latency_us": 10001}, ValueError, "adaptive_target_latency_us must be 1-10000"),
        ({"close_timeout_ms": 0}, ValueError, "Invalid configuration"),
        ({"close_timeout_ms": 30001}, ValueError, "Invalid configuration"),
        ({"buffer_size": 0}, ValueError, "Invalid configuration"),
        ({"buffer_pool_max": 0}, ValueError, "Invalid configuration"),
        ({"io_uring_queue_depth": 4097}, ValueError, "Invalid configuration"),
        ({"handle_pool_max_per_key": 100, "handle_pool_max_total": 50}, ValueError, "Invalid configuration"),
        ({"handle_pool_max_per_key": 2**31 + 1, "handle_pool_max_total": 2**31 + 1}, ValueError,
         "handle pool limits are too large"),
        # The first bad key in the fixed reading order decides.
        ({"iocp_batch_size": 0, "io_worker_count": 200}, ValueError, "io_worker_count must be 0-128"),
        ({"iocp_batch_size": 0, "io_thread_limit": 0}, ValueError, "io_thread_limit must be 1-1024"),
        ({"adaptive_batch": 1, "iocp_batch_size": 0}, ValueError, "iocp_batch_size must be 1-256"),
        ({"close_timeout_ms": 0, "adaptive_target_latency_us": 0}, ValueError,
         "adaptive_target_latency_us must be 1-10000"),
    ],
)
def test_configure_refuses_and_changes_nothing(options, error, message):
    q.configure({"buffer_size": 4096, "handle_pool_max_per_key": 8, "buffer_pool_max": 7})
    before = state()
    with pytest.raises(error) as info:
        q.configure(options)
    assert str(info.value) == message
    assert type(info.value) is error
    assert state() == before


@pytest.mark.parametrize(
    "options, expected",
    [
        ({}, {}),
        ({"enable_debug_log": True, "unknown": object()}, {}),
        ({"close_timeout_ms": 30000}, {"close_timeout_ms": 30000}),
        ({"buffer_size": True}, {"buffer_size": 1}),
        ({"io_worker_count": 128, "io_uring_sqpoll": True, "adaptive_batch": False},
         {"io_worker_count": 128, "io_uring_sqpoll": True, "adaptive_batch": False}),
        # The limit bounds growth only: below the base count the pool just never grows.
        ({"io_worker_count": 128, "io_thread_limit": 1}, {"io_worker_count": 128, "io_thread_limit": 1}),
        ({"io_thread_limit": 1024}, {"io_thread_limit": 1024}),
        ({"handle_pool_max_per_key": 2**31, "handle_pool_max_total": 2**31},
         {"handle_pool_max_per_key": 2**31, "handle_pool_max_total": 2**31}),
        ({"iocp_batch_size": 256, "adaptive_target_latency_us": 10000, "io_uring_queue_depth": 4096},
         {"iocp_batch_size": 256, "adaptive_target_latency_us": 10000, "io_uring_queue_depth": 4096}),
    ],
)
def test_configure_accepts(options, expected):
    q.configure(options)
    assert q.get_config() == {**DEFAULTS, **expected}
    config = q.get_config()
    assert q.get_handle_pool_limits() == (config["handle_pool_max_per_key"], config["handle_pool_max_total"])


def test_configure_starts_from_the_stored_record():
    q.configure({"buffer_size": 131072})
    q.configure({"close_timeout_ms": 10})
    assert q.get_config()["buffer_size"] == 131072
    assert q.get_config()["close_timeout_ms"] == 10


def test_configure_takes_index_objects_and_dict_subclasses():
    class Index:
        def __index__(self):
            return 77

    class Hiding(dict):
        def __contains__(self, key):
            return key != "buffer_size" and super().__contains__(key)

    q.configure({"buffer_pool_max": Index()})
    q.configure(Hiding(buffer_size=5, close_timeout_ms=6))
    config = q.get_config()
    assert (config["buffer_pool_max"], config["buffer_size"], config["close_timeout_ms"]) == (77, 65536, 6)


@pytest.mark.parametrize("options", [[("buffer_size", 1)], None, "buffer_size"])
def test_configure_needs_a_dict(options):
    with pytest.raises(TypeError):
        q.configure(options)


@pytest.mark.parametrize(
    "limits, error, message",
    [
        ((0, 5), ValueError, "handle pool limits must be > 0"),
        ((5, 0), ValueError, "handle pool limits must be > 0"),
        ((2**31 + 1, 2**31 + 1), ValueError, "handle pool limits are too large"),
        ((100, 50), ValueError, "Invalid configuration"),
    ],
)
def test_set_handle_pool_limits_refuses(limits, error, message):
    q.set_handle_pool_limits(10, 20)
    before = state()
    with pytest.raises(error, match=f"^{message}$"):
        q.set_handle_pool_limits(*limits)
    assert state() == before


@pytest.mark.parametrize("args", [(-1, 5), (5, -1), (2**64, 5), (1.0, 5), ("1", 5)])
def test_set_handle_pool_limits_argument_types(args):
    with pytest.raises(TypeError):
        q.set_handle_pool_limits(*args)


def test_set_handle_pool_limits_mirrors_the_record():
    q.set_handle_pool_limits(max_per_key=2**31, max_total=2**31)
    assert q.get_handle_pool_limits() == (2**31, 2**31)
    config = q.get_config()
    assert (config["handle_pool_max_per_key"], config["handle_pool_max_total"]) == (2**31, 2**31)


def test_worker_count_setters():
    for count in (0, 128):
        q.set_iocp_worker_count(count)
        assert q.get_config()["io_worker_count"] == count
    with pytest.raises(ValueError, match=r"^worker count must be 0 \(auto\) or 1-128$"):
        q.set_iocp_worker_count(129)
    with pytest.raises(TypeError):
        q.set_iocp_worker_count(count=1)

    before = q.get_config()
    q.set_worker_count(64)
    q.set_worker_count(count=1)
    assert q.get_config() == before
    with pytest.raises(RuntimeError, match=r"^worker count must be 0 \(auto\) or 1-128$"):
        q.set_worker_count(129)
    for bad in (-1, 2**32, 1.0):
        with pytest.raises(TypeError):
            q.set_worker_count(bad)


def test_reset_config_restores_every_default():
    q.configure({key: value for key, value in {
        "handle_pool_max_per_key": 3, "handle_pool_max_total": 9, "io_worker_count": 5,
        "io_thread_limit": 3, "buffer_pool_max": 2, "buffer_size": 1, "close_timeout_ms": 7,
        "iocp_batch_size": 1,
        "io_uring_queue_depth": 1, "io_uring_sqpoll": True, "adaptive_batch": False,
        "adaptive_target_latency_us": 1,
    }.items()})
    q.reset_config()
    assert q.get_config() == DEFAULTS
    assert q.get_handle_pool_limits() == (64, 2048)
