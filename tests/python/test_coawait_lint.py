"""The build's check for aggregate temporaries inside co_await expressions
(scripts/check-coawait-temporaries): what it must flag and what it must
let through, on small sources of their own."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-coawait-temporaries"

CASES = [
    # (statement inside a coroutine, flagged)
    ("co_await sender.send(PageItem{std::move(page), prefix});", True),
    ("co_await sender.send(detail::PageItem{page});", True),
    ("co_await sender.send(handed::detail::PageItem{.page = page});", True),
    ("co_await get_object(client, {bucket, key});", True),
    ("co_await spawn_blocking([buffer] { return buffer.size(); });", True),
    ("co_await sender.send(std::move(item));", False),
    ("co_await sender.send(std::string{name});", False),
    ("co_await sleep(std::chrono::milliseconds{5});", False),
    ("co_await run([&] { return 1; });", False),
    ("co_await run([this] { return 1; });", False),
]


@pytest.mark.parametrize("statement,flagged", CASES)
def test_flags_aggregate_temporaries_only(tmp_path: pathlib.Path, statement: str,
                                          flagged: bool) -> None:
    source = tmp_path / "sample.cpp"
    source.write_text("asio::awaitable<void> f() {\n  " + statement + "\n}\n")
    run = subprocess.run([sys.executable, str(SCRIPT), str(source)], capture_output=True,
                         text=True)
    assert (run.returncode == 1) == flagged, run.stdout + run.stderr
    if flagged:
        assert "sample.cpp:2:" in run.stdout
