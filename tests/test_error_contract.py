"""Failures that used to leave the clients as foreign exceptions, replays after
upload URLs expired, the keys a `Job` takes, and secrets kept out of `repr`."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest

from velquor_ai import AsyncVelquorAI, Config, Job, ValidationError, VelquorAI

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


def test_integer_job_keys_run_and_come_back_as_given(service: Any) -> None:
    jobs = [Job("What is shown?", key=7), {"question": "And here?", "key": 8}, Job("Unnamed?")]
    with VelquorAI(api_key=service.api_key, base_url=service.base_url) as client:
        outcomes = {outcome.key: outcome for outcome in client.generate_many(jobs)}
    assert sorted(outcomes, key=str) == ["2", 7, 8]
    assert all(outcome.ok for outcome in outcomes.values())


@pytest.mark.parametrize(
    ("fields", "field"),
    [({"key": ""}, "key"), ({"key": True}, "key"), ({"key": 1.5}, "key"), ({"idempotency_key": 3}, "idempotency_key")],
)
def test_job_refuses_other_keys_when_made(fields: dict[str, Any], field: str) -> None:
    with pytest.raises(ValidationError) as caught:
        Job("What is shown?", **fields)
    assert caught.value.field == field
