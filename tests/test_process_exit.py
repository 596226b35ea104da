"""The process's end: no hang, no crash, nothing printed, whatever is in flight."""

from concurrent.futures import ThreadPoolExecutor

import pytest

from scripted import run_script

RUNS = 20

SCENARIOS = {
    # Exiting without cleanup() while writes and reads are in flight, one read
    # stalled in the queue and one hung in an I/O thread.
    "io_in_flight": '''
        path = make_file(bytes(range(256)) * 64)
        async def main():
            global f
            f = q.AsyncFile(path, "r+b")
            arm(path, STALL)
            f.read_at(0, 10)
            arm(path, HANG)
            f.read_at(10, 10)
            for i in range(100):
                f.write_at(i * 100, b"x" * 100)
                f.read_at(i * 50, 50)
            await held(2)
        asyncio.run(main())
    ''',
    # Results completing for a loop that was closed while they were pending.
    "loop_closed_with_results_pending": '''
        path = make_file(b"0123456789" * 100)
        loop = asyncio.new_event_loop()
        async def issue():
            f = q.AsyncFile(path)
            arm(path, STALL, count=8)
            futures = [f.read_at(i, 4) for i in range(8)]
            await held(8)
            return f, futures
        f, futures = loop.run_until_complete(issue())
        loop.close()
        hooks.quorvelin_fault_release()
        while hooks.quorvelin_fault_held():
            time.sleep(0.001)
        time.sleep(0.05)
    ''',
    # The main thread ends while another thread's loop is busy with files.
    "exit_from_a_thread_loop": '''
        path = make_file(b"y" * 65536)
        busy = threading.Event()
        async def churn():
            f = q.AsyncFile(path, "r+b")
            while True:
                try:
                    await asyncio.gather(f.read_at(0, 4096), f.write_at(4096, b"z" * 4096))
                except (OSError, ValueError):
                    pass
                busy.set()
        threading.Thread(target=lambda: asyncio.run(churn()), daemon=True).start()
        busy.wait(30)
    ''',
}



@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_process_ends_cleanly(tmp_path, scenario, way):
    def one_run(_):
        return run_script(SCENARIOS[scenario], tmp_path, timeout=60)

    with ThreadPoolExecutor(2) as pool:
        results = list(pool.map(one_run, range(RUNS)))
    for result in results:
        # Results that reach a loop after it was closed are released quietly.
        assert (result.returncode, result.stderr, result.stdout) == (0, "", "")
