import pytest

import _quorvelin
import quorvelin


def test_reexports_the_module():
    for name in quorvelin.__all__:
        if name != "open":
            assert getattr(quorvelin, name) is getattr(_quorvelin, name)


@pytest.mark.parametrize("failing", [False, True])
def test_open_closes_the_file_when_the_block_ends(run, make_file, failing):
    path = make_file(b"0123456789")

    async def main():
        try:
            async with quorvelin.open(path, "r+b") as f:
                assert await f.read(4) == b"0123"
                if failing:
                    raise KeyError("inside")
        except KeyError:
            pass
        with pytest.raises(ValueError, match="^File not open.$"):
            await f.tell()
        assert f.fileno() == -1

    run(main())
