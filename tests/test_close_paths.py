"""Every way a file is closed takes the same steps: claim, cancel, wait for the
requests in flight, release the descriptor once. Each case runs in a fresh
interpreter, since cleanup() and close events change the whole process."""

import pytest

from scripted import assert_clean, run_script

SCENARIO = '''
import gc
path = make_file(b"0123456789")
q.configure({"close_timeout_ms": 50})

def descriptors():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == path
        except OSError:
            pass
    return count

async def close_by(closer, f):
    if closer == "close":
        return await f.close()
    if closer == "_close_impl":
        return f._close_impl()
    if closer == "destructor":
        del f
        gc.collect()
        return "collected"
    if closer == "cleanup":
        return q.cleanup()
    return raise_event(2)  # CTRL_CLOSE_EVENT

async def main():
    f = q.AsyncFile(path, "r+b")
    request = None
    if STATE != "idle":
        fault, transfers = {"stalled_read": (STALL, READS), "hung_read": (HANG, READS),
                            "hung_write": (HANG, WRITES)}[STATE]
        arm(path, fault, transfers)
        request = f.read(4) if transfers == READS else f.write(b"AB")
        await held(1)
    print("result", await close_by(CLOSER, f))
    del f
    if request is not None:
        try:
            print("request", await asyncio.wait_for(request, 30))
        except OSError as e:
            print("request", type(e).__name__, e.args, e.winerror)
    print("descriptors", descriptors())
    if STATE.startswith("hung"):
        # The running request keeps the descriptor until it finishes.
        hooks.quorvelin_fault_release()
        deadline = time.monotonic() + 30
        while descriptors() and time.monotonic() < deadline:
            await asyncio.sleep(0.001)
        print("after the request", descriptors())

run(main())
'''

RESULTS = {
    "close": "None",
    "_close_impl": "None",
    "destructor": "collected",
    "cleanup": "None",
    "close_event": "1",
}

# Reads in flight are cancelled at once, a read already running too (the close
# does not wait for it); a write is waited for, and fails when the close stops
# waiting. A request still running keeps the descriptor until it finishes.
CANCELLED = "request OSError (125, 'I/O operation failed') -1073741536\n"
TIMED_OUT = ("request TimeoutError (110, \"I/O operation did not finish before the file's close "
             "time-out\") 1460\n")
AFTER = {
    "idle": "descriptors 0\n",
    "stalled_read": CANCELLED + "descriptors 0\n",
    "hung_read": CANCELLED + "descriptors 1\nafter the request 0\n",
    "hung_write": TIMED_OUT + "descriptors 1\nafter the request 0\n",
}


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
@pytest.mark.parametrize("state", sorted(AFTER))
@pytest.mark.parametrize("closer", sorted(RESULTS))
def test_each_closer_releases_the_descriptor_once(tmp_path, closer, state, loop, way):
    result = run_script(SCENARIO, tmp_path, CLOSER=closer, STATE=state, LOOP=loop)
    assert_clean(result, f"result {RESULTS[closer]}\n{AFTER[state]}")


def test_a_refused_registration_closes_the_handle_it_was_given(tmp_path):
    result = run_script('''
        path = make_file(b"data")
        q.cleanup()
        async def main():
            for mode in ("rb", "r+b", "ab", "wb"):
                try:
                    q.AsyncFile(path, mode)
                except RuntimeError as e:
                    print(mode, e)
        asyncio.run(main())
        print(len([fd for fd in os.listdir("/proc/self/fd")
                   if os.path.realpath(f"/proc/self/fd/{fd}") == path]))
    ''', tmp_path)
    modes = "".join(f"{mode} I/O engine is not running\n" for mode in ("rb", "r+b", "ab", "wb"))
    assert_clean(result, modes + "0\n")
