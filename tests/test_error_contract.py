"""Failures that used to leave the clients as foreign exceptions, replays after
upload URLs expired, the keys a `Job` takes, and secrets kept out of `repr`."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import httpx
import pytest
from support import HOSTILE_ID, HostileService, Reply, package_env
from test_batch_hardening import batch

from velquor_ai import (
    APIResponseValidationError,
    APITimeoutError,
    AsyncVelquorAI,
    Config,
    Job,
    UploadError,
    ValidationError,
    VelquorAI,
    VelquorAIError,
)

QUESTION = "What is shown?"


@pytest.fixture
def hostile() -> Iterator[HostileService]:
    with HostileService() as server:
        yield server


@pytest.fixture
def image(tmp_path: Path) -> Path:
    path = tmp_path / "cat.png"
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(64))
    return path


def failure(base_url: str, *files: Any, question: str = QUESTION, **options: Any) -> VelquorAIError:
    """The error one generation with the async client ends with."""

    async def main() -> None:
        async with AsyncVelquorAI(api_key="sk-test-key", base_url=base_url, **options) as client:
            await client.generate(question, images=list(files), timeout=5, interval=1)

    with pytest.raises(VelquorAIError) as caught:
        asyncio.run(main())
    return caught.value


@pytest.mark.parametrize(
    "url",
    ["ftp://storage.example/object", "{base}/storage/a\r\nb?signature=1", "http://[::1/object", "http:///object"],
    ids=["ftp", "crlf", "broken host", "no host"],
)
def test_an_upload_url_that_cannot_be_used_is_an_upload_error(hostile: HostileService, image: Path, url: str) -> None:
    hostile.upload_url = url
    error = failure(hostile.base_url, image)
    assert isinstance(error, UploadError) and error.generation_id == HOSTILE_ID
    assert "cannot be used" in str(error) and "signature=" not in str(error)


@pytest.mark.parametrize("stage", ["create", "start", "result"])
def test_a_success_answer_of_another_form_is_an_api_response_validation_error(
    hostile: HostileService, stage: str
) -> None:
    body = b'{"generation_id": 7, "status": "sideways"}'
    hostile.script[stage] = Reply(200, body, {"content-type": "application/json"})
    error = failure(hostile.base_url)
    assert type(error) is APIResponseValidationError
    assert (error.status_code, error.body, error.request_id) == (200, body.decode(), f"req_{stage}")
    assert error.generation_id == (None if stage == "create" else HOSTILE_ID)


@pytest.mark.parametrize("where", ["question", "file name"])
def test_text_with_a_lone_surrogate_is_refused_before_any_request(service: Any, tmp_path: Path, where: str) -> None:
    # What a name of bytes that are not UTF-8 decodes to.
    odd = os.fsdecode(b"caf\xe9")
    files = []
    if where == "file name":
        files.append(tmp_path / f"{odd}.png")
        files[0].write_bytes(bytes(16))
    error = failure(service.base_url, *files, question=f"What is in {odd}?" if where == "question" else QUESTION)
    assert isinstance(error, ValidationError) and error.field == ("question" if where == "question" else "file")
    assert service.requests == []


def test_a_storage_timeout_under_an_httpx_timeout_is_an_api_timeout_error(service: Any, image: Path) -> None:
    service.stall_storage()
    error = failure(service.base_url, image, timeout=httpx.Timeout(5, read=0.3), max_retries=0)
    assert isinstance(error, APITimeoutError) and error.generation_id == service.generation_ids[0]
    assert "timed out" in str(error)


@pytest.mark.parametrize(
    ("script", "question", "status"),
    [
        ({"upload_url": "ftp://storage.example/object"}, b"What is shown?", 1),
        ({"start": Reply(200, b'{"status": 3}', {"content-type": "application/json"})}, b"What is shown?", 1),
        ({}, b"What is in caf\xe9?", 2),
    ],
    ids=["ftp upload url", "other form", "lone surrogate"],
)
def test_the_command_line_prints_one_line_never_a_traceback(
    hostile: HostileService, image: Path, script: dict[str, Any], question: bytes, status: int
) -> None:
    hostile.upload_url = script.pop("upload_url", hostile.upload_url)
    hostile.script.update(script)
    command = [sys.executable.encode(), b"-m", b"velquor_ai", b"generate", question, b"--image", bytes(image)]
    command += [b"--base-url", hostile.base_url.encode(), b"--api-key", b"sk-test-key", b"--quiet"]
    run = subprocess.run(command, capture_output=True, env=package_env(), timeout=60)
    errors = run.stderr.decode(errors="replace").strip().splitlines()
    assert run.returncode == status, errors
    assert len(errors) == 1 and "Traceback" not in errors[0], errors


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
    jobs: list[Job | dict[str, Any]] = [
        Job("What is shown?", key=7),
        {"question": "And here?", "key": 8},
        Job("Unnamed?"),
    ]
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


@pytest.mark.parametrize("first", ["upload refused", "generation finished", "batch"])
def test_a_repeat_after_the_upload_urls_expired_succeeds_without_a_second_generation(
    service_factory: Callable[..., Any], image: Path, first: str
) -> None:
    service = service_factory(url_ttl=1.0 if first == "generation finished" else 0)
    if first == "batch":
        jobs = image.with_name("jobs.jsonl")
        jobs.write_text(f'{{"key": 1, "question": "{QUESTION}", "images": ["{image.name}"]}}\n')
        assert batch(jobs, service).returncode == 1  # incomplete: the URL had expired
        service.url_ttl = 3600
        run = batch(jobs, service, "--resume")
        assert run.returncode == 0, run.stderr
        assert '"status": "completed"' in jobs.with_suffix(".out").read_text()
    else:
        with VelquorAI(api_key=service.api_key, base_url=service.base_url) as client:
            if first == "upload refused":
                with pytest.raises(UploadError, match="expired"):
                    client.generate(QUESTION, images=[image], idempotency_key="order-17", interval=1)
                service.url_ttl = 3600
            else:
                client.generate(QUESTION, images=[image], idempotency_key="order-17", interval=1)
                time.sleep(1.1)  # the URLs the replay hands back have expired now
            repeat = client.generate(QUESTION, images=[image], idempotency_key="order-17", interval=1)
        assert repeat.status == "completed"
    assert len(service.generation_ids) == 1
    assert len(service.objects) == 1
