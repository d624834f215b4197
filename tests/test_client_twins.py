"""The blocking client and the async one through the same scenarios over real
HTTP (LocalService on 127.0.0.1) and on-premise: twice in a row on one client,
and from four threads at once. The async client is driven with a new
`asyncio.run` per call, so every second call runs on another event loop.
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import json
import pickle
import pydoc
import signal
import socket
import threading
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import httpx
import pytest

from velquor_ai import (
    APIConnectionError,
    APITimeoutError,
    AsyncVelquorAI,
    Config,
    GenerationTimeoutError,
    InternalServerError,
    NotFoundError,
    ValidationError,
    VelquorAI,
    VelquorAIError,
)
from velquor_ai.client import SyncGenerationsResource, SyncUploadsResource

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")

# What the clients do on errors is the point here, not after how long they retry.
pytestmark = pytest.mark.usefixtures("quick_retries")

QUESTION = "What do these show?"
KINDS = ["sync", "async"]


def loop_threads() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name == "velquor-ai-loop"]


class Driver:
    """Calls one client's methods the way its users do: plainly, or with
    `asyncio.run` (a new event loop per call) for the async client."""

    def __init__(self, client: AsyncVelquorAI | VelquorAI, loop: asyncio.Runner | None = None) -> None:
        self.client = client
        self.loop = loop

    @classmethod
    def build(cls, kind: str, factory: str = "__call__", **options: Any) -> Driver:
        client_class = VelquorAI if kind == "sync" else AsyncVelquorAI
        make = client_class if factory == "__call__" else getattr(client_class, factory)
        return cls(make(**options))

    def __call__(self, method: str, *args: Any, **kwargs: Any) -> Any:
        # "generations.create": a method of one of the client's resources.
        target: Any = self.client
        for name in method.split("."):
            target = getattr(target, name)
        result = target(*args, **kwargs)
        if method == "with_options":
            return Driver(result, self.loop)
        if isinstance(self.client, AsyncVelquorAI):
            return self.loop.run(result) if self.loop else asyncio.run(result)
        return result

    def close(self) -> None:
        if isinstance(self.client, VelquorAI):
            self.client.close()
        else:
            self("aclose")


@pytest.fixture
def files(tmp_path: Path) -> list[Path]:
    paths = [tmp_path / "a.png", tmp_path / "b.jpg", tmp_path / "c.mp4"]
    for index, path in enumerate(paths):
        path.write_bytes(bytes([index]) * (500 + index))
    return paths


# Each scenario: the options of its LocalService (None: on-premise), faults to
# set on the service, and one round of calls with its checks.


def upload_round(call: Driver, files: list[Path], service: Any) -> None:
    result = call("generate", QUESTION, images=files[:2], videos=files[2:], interval=1)
    document = json.loads(result.blueprint)
    assert [(i["name"], i["size"]) for i in document["inputs"]] == [(p.name, p.stat().st_size) for p in files]


def service_error_round(call: Driver, files: list[Path], service: Any) -> None:
    with pytest.raises(InternalServerError) as caught:
        call("generate", QUESTION, images=files[:1], interval=1)
    assert caught.value.status_code == 500 and caught.value.generation_id


def resume_round(call: Driver, files: list[Path], service: Any) -> None:
    # A failed status check ends `generate` at once without retries; the wait
    # is taken up with retries. A wait begins only after a fault went to its
    # `generate`, so it meets at most one of the two: fewer than its tries.
    once = call("with_options", max_retries=0)
    try:
        result = once("generate", QUESTION, interval=1)
    except InternalServerError as error:
        assert error.generation_id
        result = call("wait_for_result", error.generation_id, interval=1)
    assert result.blueprint == service.generation(result.generation_id)["blueprint"]


def timeout_round(call: Driver, files: list[Path], service: Any) -> None:
    with pytest.raises(GenerationTimeoutError) as caught:
        call("generate", QUESTION, timeout=1, interval=1)
    assert caught.value.generation_id


def resources_round(call: Driver, files: list[Path], service: Any) -> None:
    # The steps of `generate` one by one, through the client's resources.
    record = call("generations.create", QUESTION)
    answer = call("uploads.get_generation_upload_urls", record.generation_id, [files[0].name])
    target = answer["upload_urls"][0]
    stored = call("uploads.upload_file_to_s3", target["upload_url"], files[0].read_bytes(), target["content_type"])
    started = call("generations.start", record.generation_id)
    result = call("generations.get_result", record.generation_id)
    assert (record.status, stored["size"], started.status, result.status) == ("created", 500, "processing", "completed")
    assert [i["name"] for i in json.loads(result.blueprint)["inputs"]] == [files[0].name]
    with pytest.raises(NotFoundError):
        call("generations.get_result", "gen_unknown")


def on_premise_round(call: Driver, files: list[Path], service: Any) -> None:
    generated = call("generate", QUESTION, images=files[:2], videos=files[2:])
    assert generated.request_id is None
    executed = call("execute", generated.blueprint, files)
    assert executed.status == "completed" and len(executed.output_files) == 3


Faults = Callable[[Any], None]
SCENARIOS: dict[str, tuple[dict[str, Any] | None, Faults | None, Callable[..., None]]] = {
    "uploads": ({}, None, upload_round),
    "service-error": ({}, lambda s: s.fail_next(500, count=100, path="/start"), service_error_round),
    "resume": ({}, lambda s: s.fail_next(503, count=2, path="/result"), resume_round),
    "timeout": ({"processing_time": 3600}, None, timeout_round),
    "resources": ({}, None, resources_round),
    "on-premise": (None, None, on_premise_round),
}  # fmt: skip


@pytest.mark.parametrize("how", ["twice", "four-threads"])
@pytest.mark.parametrize("scenario", SCENARIOS)
@pytest.mark.parametrize("kind", KINDS)
def test_scenario(
    kind: str,
    scenario: str,
    how: str,
    service_factory: Callable[..., Any],
    files: list[Path],
    tmp_path: Path,
    open_connections: Callable[[int], int],
) -> None:
    service_options, faults, round_ = SCENARIOS[scenario]
    service = None
    if service_options is None:
        call = Driver.build(kind, "on_premise", workdir=tmp_path / "out")
    else:
        service = service_factory(**service_options)
        if faults is not None:
            faults(service)
        call = Driver.build(kind, api_key=service.api_key, base_url=service.base_url)
    try:
        if how == "twice":
            round_(call, files, service)
            round_(call, files, service)
        else:
            with ThreadPoolExecutor(4) as pool:
                rounds = [pool.submit(round_, call, files, service) for _ in range(4)]
                for future in rounds:
                    future.result()
    finally:
        call.close()
    assert loop_threads() == []
    if service is not None:
        assert open_connections(service.port) == 0


def test_ctrl_c_cancels_the_call_and_leaves_the_client_usable(
    service: Any, files: list[Path], open_connections: Callable[[int], int]
) -> None:
    service.hold_uploads()
    main = threading.get_ident()

    def interrupt_when_uploading() -> None:
        if service.wait_for_held_uploads(2):
            signal.pthread_kill(main, signal.SIGINT)
        else:
            service.release_uploads()  # the call then ends, failing the test

    with VelquorAI(service.api_key, service.base_url, upload_concurrency=2) as client:
        helper = threading.Thread(target=interrupt_when_uploading)
        helper.start()
        with pytest.raises(KeyboardInterrupt):
            client.generate(QUESTION, images=files, interval=1)
        helper.join()

        # The call's task was cancelled and awaited: nothing runs on the
        # client's loop, and the held uploads' connections are gone.
        async def running() -> set[asyncio.Task[Any]]:
            return asyncio.all_tasks() - {asyncio.current_task()}

        assert client._runner.run(running()) == set()
        assert open_connections(service.port) <= 1
        service.release_uploads()
        assert client.generate(QUESTION, interval=1).status == "completed"
    assert [m for m, _ in service.requests].count("PUT") == 2
    assert loop_threads() == []


@pytest.mark.parametrize("kind", KINDS)
def test_options_reach_the_service_through_the_callers_http_client(kind: str, shared_service: Any) -> None:
    sent: list[httpx.Headers] = []

    async def record(request: httpx.Request) -> None:
        sent.append(request.headers)

    own = httpx.AsyncClient(event_hooks={"request": [record]})
    with asyncio.Runner() as loop:
        call = Driver.build(
            kind,
            api_key=shared_service.api_key,
            base_url=shared_service.base_url,
            http_client=own,
            default_headers={"X-Team": "vision"},
            timeout=httpx.Timeout(30, connect=5),
        )
        call.loop = loop
        call("generate", QUESTION, interval=1)
        other = call("with_options", default_headers={"X-Team": "other"}, timeout=9, max_retries=0)
        other("generate", QUESTION, interval=1)
        assert (other.client.config.timeout, other.client.config.max_retries) == (9.0, 0)
        assert call.client.config.timeout == httpx.Timeout(30, connect=5)
        other.close()
        call.close()
        # Ours to close for the async client; the sync one's thread took it along.
        assert own.is_closed is (kind == "sync")
        loop.run(own.aclose())
    teams = [headers["x-team"] for headers in sent]
    assert set(teams) == {"vision", "other"} and teams[0] == "vision"
    assert {headers["authorization"] for headers in sent} == {f"Bearer {shared_service.api_key}"}


@pytest.mark.parametrize("kind", KINDS)
def test_with_options_shares_the_pool_until_the_origin_closes(
    kind: str, service: Any, open_connections: Callable[[int], int]
) -> None:
    with asyncio.Runner() as loop:
        call = Driver.build(kind, api_key=service.api_key, base_url=service.base_url)
        call.loop = loop
        twin = call("with_options", upload_concurrency=1)
        for driver in (call, twin, call):
            driver("generate", QUESTION, interval=1)
        # Calls one after the other over one pool: one keep-alive connection.
        assert open_connections(service.port) == 1
        twin.close()
        call("generate", QUESTION, interval=1)
        call.close()
        with pytest.raises(VelquorAIError, match="closed"):
            twin("generate", QUESTION, interval=1)
    assert open_connections(service.port) == 0
    assert loop_threads() == []


def drain(call: Driver, *args: Any, **kwargs: Any) -> list[Any]:
    """Every outcome of `generate_many`, from either client."""
    batch = call.client.generate_many(*args, **kwargs)
    if isinstance(batch, Iterator):
        return list(batch)

    async def outcomes() -> list[Any]:
        async with batch:
            return [outcome async for outcome in batch]

    return asyncio.run(outcomes())


CALL_OPTIONS = {"extra_headers": {"x-team": "call", "X-Trace": "t-1"}, "extra_query": {"tag": ["a", "b"], "n": 1},
                "extra_body": {"priority": "high"}}  # fmt: skip


@pytest.mark.parametrize("kind", KINDS)
def test_call_options_go_with_every_service_request_of_their_call_alone(
    kind: str, service: Any, files: list[Path]
) -> None:
    call = Driver.build(kind, api_key=service.api_key, base_url=service.base_url,
                        default_headers={"X-Team": "default", "X-Keep": "kept"})  # fmt: skip
    calls: list[list[Any]] = []

    def then(method: str, *args: Any, **kwargs: Any) -> Any:
        before = len(service.received)
        result = drain(call, *args, **kwargs) if method == "generate_many" else call(method, *args, **kwargs)
        calls.append(service.received[before:])
        return result

    try:
        first = then("generate", QUESTION, images=files[:2], interval=1, request_timeout=20, **CALL_OPTIONS)
        waited = {k: v for k, v in CALL_OPTIONS.items() if k != "extra_body"}
        then("wait_for_result", first.generation_id, interval=1, **waited)
        jobs = [{"question": QUESTION, "images": [path]} for path in files[:2]]
        assert all(o.ok for o in then("generate_many", jobs, interval=1, request_timeout=20, **CALL_OPTIONS))
        then("generate", QUESTION, images=files[:1], interval=1)
    finally:
        call.close()
    *with_options, plain = calls
    for requests in with_options:
        for request in requests:
            to_service = request.path.startswith("/v1/")
            assert ("x-trace" in request.headers, "tag=a" in request.query) == (to_service, to_service)
            assert request.headers.get("x-team") == ("call" if to_service else None)
        api = [r for r in requests if r.path.startswith("/v1/")]
        assert all(r.query == "tag=a&tag=b&n=1" and r.headers["x-keep"] == "kept" for r in api)
        assert {r.headers["authorization"] for r in api} == {f"Bearer {service.api_key}"}
        bodies = [r.json() for r in api if r.method == "POST"]
        with_body = [b for b in bodies if b is not None]
        # A generation's create and upload-URL requests have a body; its start has none.
        assert all(b["priority"] == "high" for b in with_body) and len(with_body) == 2 * bodies.count(None)
    assert [r.method for r in with_options[1]] == ["GET"]
    assert {r.headers.get("x-team") for r in plain if r.path.startswith("/v1/")} == {"default"}
    assert not any("x-trace" in r.headers or r.query.startswith("tag") or "priority" in (r.json() or {})
                   for r in plain if r.path.startswith("/v1/"))  # fmt: skip


@pytest.mark.parametrize("kind", KINDS)
def test_request_timeout_bounds_each_request_of_its_call_alone(kind: str, service: Any, files: list[Path]) -> None:
    call = Driver.build(kind, api_key=service.api_key, base_url=service.base_url, timeout=30, max_retries=0)
    try:
        service.fail_next(stall=3, path="/start")
        with pytest.raises(APITimeoutError, match=f"/start timed out after 0.5s waiting for 127.0.0.1:{service.port}$"):
            call("generate", QUESTION, interval=1, request_timeout=0.5)
        service.stall_storage()
        with pytest.raises(APITimeoutError, match=r"Upload of a\.png timed out after Timeout\(timeout=0\.5\) waiting"):
            call("generate", QUESTION, images=files[:1], interval=1, request_timeout=httpx.Timeout(0.5))
        # The next call waits for its slow answer: no limit of 0.5 s is left over.
        service.fail_next(503, stall=1, path="/start")
        with pytest.raises(InternalServerError):
            call("generate", QUESTION, interval=1)
    finally:
        call.close()


@pytest.mark.parametrize("kind", KINDS)
def test_results_and_progress_carry_the_request_ids_of_their_answers(
    kind: str, service: Any, files: list[Path]
) -> None:
    events: list[Any] = []
    service.fail_next(503, path="/start")  # retried: the id is the second answer's
    call = Driver.build(kind, api_key=service.api_key, base_url=service.base_url)
    try:
        result = call("generate", QUESTION, images=files[:2], interval=1, on_progress=events.append)
        before = len(service.received)
        again = call("wait_for_result", result.generation_id, interval=1)
    finally:
        call.close()
    answers = service.received
    ids = {kind: [r.request_id for r in answers[:before] if r.path.endswith(kind)] for kind in
           ("/generation", "/upload", "/start", "/result")}  # fmt: skip
    stored = [r.request_id for r in answers if r.method == "PUT"]
    seen = [(e.kind, e.request_id) for e in events if e.kind != "uploading"]
    assert seen[:2] == [("created", ids["/generation"][0]), ("upload", ids["/upload"][0])]
    assert sorted(seen[2:4]) == sorted(("upload", i) for i in stored)
    assert seen[4:] == [("started", ids["/start"][1])] + [("status", i) for i in ids["/result"]]
    assert {e.request_id for e in events if e.kind == "uploading"} <= {None}
    assert result.request_id == ids["/result"][-1] and again.request_id == answers[-1].request_id
    # Beside the model's fields, not one of them.
    assert "request_id" not in result.model_dump() and result == type(result)(**result.model_dump())
    assert pickle.loads(pickle.dumps(result)).request_id == result.request_id


@pytest.mark.parametrize("address", ["given", "default"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_service_out_of_reach_is_named(
    kind: str, address: str, monkeypatch: pytest.MonkeyPatch, closed_port: int
) -> None:
    monkeypatch.delenv("VELQUOR_BASE_URL", raising=False)
    if address == "default":
        port = 8000
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                pytest.skip("something listens on the default address")
        options = {}
    else:
        port = closed_port
        options = {"base_url": f"http://user:s3cr3t@127.0.0.1:{port}"}
    call = Driver.build(kind, api_key="sk-test", max_retries=0, **options)
    try:
        with pytest.raises(APIConnectionError) as caught:
            call("generate", QUESTION)
    finally:
        call.close()
    message = str(caught.value)
    assert message.startswith(f"POST /v1/generation failed: could not connect to 127.0.0.1:{port} (")
    assert ("base_url is the default" in message and "VELQUOR_BASE_URL" in message) is (address == "default")
    assert "s3cr3t" not in message


@pytest.mark.parametrize("kind", KINDS)
def test_pairs_are_streamed_under_their_names(kind: str, service: Any, files: list[Path]) -> None:
    large = bytes(range(256)) * 6000  # over a chunk: sent in pieces
    events: list[Any] = []
    call = Driver.build(kind, api_key=service.api_key, base_url=service.base_url)
    try:
        with open(files[2], "rb") as clip:
            pairs = [("shots/cat.png", large), ("dog.jpeg", bytearray(b"dog"))]
            result = call("generate", QUESTION, images=pairs, videos=[("clip.mov", clip)], interval=1,
                          on_progress=events.append)  # fmt: skip
    finally:
        call.close()
    inputs = [(i["name"], i["content_type"], i["size"]) for i in json.loads(result.blueprint)["inputs"]]
    sizes = [len(large), 3, files[2].stat().st_size]
    assert inputs == list(zip(["cat.png", "dog.jpeg", "clip.mov"], ["image/png", "image/jpeg", "video/quicktime"],
                              sizes, strict=True))  # fmt: skip
    assert sorted(o.data for o in service.objects.values()) == sorted([large, b"dog", files[2].read_bytes()])
    assert {e.filename for e in events if e.kind == "uploading"} == {"cat.png"}


@pytest.mark.parametrize(
    ("timeout", "field"),
    [(httpx.Timeout(5, read=None), None), (httpx.Timeout(-1), "timeout.connect"),
     (0, "timeout"), (httpx.Timeout(5, pool=float("nan")), "timeout.pool")],
)  # fmt: skip
def test_timeout_is_seconds_or_an_httpx_timeout(timeout: Any, field: str | None) -> None:
    if field is None:
        assert Config(api_key="k", timeout=timeout).timeout is timeout
        return
    with pytest.raises(ValidationError) as caught:
        Config(api_key="k", timeout=timeout)
    assert caught.value.field == field


def test_a_dropped_client_stops_its_thread_and_a_callback_cannot_block_it(
    service: Any, open_connections: Callable[[int], int]
) -> None:
    client = VelquorAI(service.api_key, service.base_url)

    def call_again(event: Any) -> None:
        client.generate(QUESTION)  # noqa: F821 - would wait for the thread it runs on

    with pytest.raises(VelquorAIError, match="own callbacks"):
        client.generate(QUESTION, interval=1, on_progress=call_again)
    del client, call_again
    gc.collect()
    assert loop_threads() == []
    assert open_connections(service.port) == 0


def test_closing_ends_calls_running_in_other_threads(
    service: Any, files: list[Path], open_connections: Callable[[int], int]
) -> None:
    service.hold_uploads()
    client = VelquorAI(service.api_key, service.base_url)
    with ThreadPoolExecutor(1) as pool:
        running = pool.submit(client.generate, QUESTION, images=files[:1], interval=1)
        assert service.wait_for_held_uploads(1)
        client.close()
        with pytest.raises(VelquorAIError, match="closed during the call"):
            running.result()
    service.release_uploads()
    assert loop_threads() == []
    assert open_connections(service.port) == 0


def parameters(function: Any) -> list[tuple[str, Any, Any]]:
    """Names, kinds and defaults of a method's parameters after `self`."""
    found = list(inspect.signature(function).parameters.values())[1:]
    return [(p.name, p.kind, p.default) for p in found]


def public_methods(cls: type) -> dict[str, Any]:
    return {name: getattr(cls, name) for name in dir(cls) if not name.startswith("_")}


def test_the_sync_client_offers_what_the_async_one_offers() -> None:
    from velquor_ai.resources.generations import GenerationsResource
    from velquor_ai.resources.uploads import UploadsResource

    renamed = {"aclose": "close"}
    pairs = [(AsyncVelquorAI, VelquorAI), (GenerationsResource, SyncGenerationsResource),
             (UploadsResource, SyncUploadsResource)]  # fmt: skip
    for async_class, sync_class in pairs:
        ours = public_methods(sync_class)
        for name, member in public_methods(async_class).items():
            twin = ours.get(renamed.get(name, name))
            assert twin is not None, f"{sync_class.__name__} lacks {name}"
            if callable(member) and not isinstance(member, type):
                assert parameters(twin) == parameters(member), name
    # What help() shows: the sync methods' own parameters and the resources.
    text = " ".join(pydoc.render_doc(VelquorAI, renderer=pydoc.plaintext).split())
    assert "| generate( | self, | question: 'str', | images:" in text
    assert "velquor_ai._async" not in text  # as defined here, not in the async module
    assert "| generations | The generation resource" in text and "| uploads | The upload resource" in text


@pytest.mark.parametrize(
    ("call", "names"),
    [
        (lambda c: c.generate(QUESTION, bogus=1), "VelquorAI.generate() got an unexpected keyword argument 'bogus'"),
        (lambda c: c.wait_for_result(), "VelquorAI.wait_for_result() missing 1 required positional argument"),
        (lambda c: c.with_options(bogus=1), "VelquorAI.with_options() got an unexpected keyword argument"),
        (lambda c: VelquorAI(bogus=1), "VelquorAI.__init__() got an unexpected keyword argument"),
        (lambda c: VelquorAI.on_premise(1, 2), "VelquorAI.on_premise() takes from 1 to 2 positional arguments"),
        (lambda c: c.execute("{}", ["a.png"]), "build the client with VelquorAI.on_premise() or VelquorAI("),
        (lambda c: c.generations.create(QUESTION, 1), "SyncGenerationsResource.create() takes 2 positional"),
    ],
    ids=["generate", "wait_for_result", "with_options", "init", "on_premise", "execute", "resource"],
)  # fmt: skip
def test_the_sync_client_names_its_own_methods_in_errors(service: Any, call: Any, names: str) -> None:
    with VelquorAI(service.api_key, service.base_url) as client:
        with pytest.raises((TypeError, VelquorAIError)) as caught:
            call(client)
    assert str(caught.value).startswith(names) or f" {names}" in str(caught.value)
    assert "Async" not in str(caught.value)
    assert service.requests == []
