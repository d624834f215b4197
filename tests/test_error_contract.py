"""Failures that used to leave the clients as foreign exceptions, replays after
upload URLs expired, the keys a `Job` takes, and secrets kept out of `repr`."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest

from velquor_ai import AsyncVelquorAI, Config, VelquorAI

ADDRESS = "http://operator:hunter2@service.example:8443"


@pytest.mark.parametrize(
    "make",
    [
        lambda: Config(api_key="sk-1", base_url=ADDRESS),
        lambda: AsyncVelquorAI(api_key="sk-1", base_url=ADDRESS),
        lambda: VelquorAI(api_key="sk-1", base_url=ADDRESS),
    ],
    ids=["Config", "AsyncVelquorAI", "VelquorAI"],
)
def test_repr_hides_the_password_in_the_address(make: Callable[[], Any]) -> None:
    shown = repr(make())
    assert "hunter2" not in shown and "operator" not in shown
    assert "[redacted]@service.example:8443" in shown
