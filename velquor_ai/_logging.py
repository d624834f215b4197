"""The package's logging: silent by default, switched on with `VELQUOR_LOG`.

Every module logs to a logger under "velquor_ai" (for example
"velquor_ai.util.poller"). As a library should, the package leaves the
application's logging alone: the "velquor_ai" logger gets a `NullHandler`, and
records reach the application's handlers only as the application configures
them.

`VELQUOR_LOG=info` or `VELQUOR_LOG=debug` (read once, when the package is
imported) sets the "velquor_ai" logger to that level and adds a handler that
writes our records to standard error. With "debug" the handler also shows the
request lines of httpx ("HTTP Request: PUT ... 200 OK"); the "httpx" logger is
then set to DEBUG too, unless the application gave it a level of its own.

A presigned URL is a credential for as long as it is valid, so the handler
strips the query (the signature) and any user information from every URL in
the lines it writes, and `redact_url` does the same for code that puts a URL
into a message:

    >>> redact_url("https://bucket.example/in/cat.png?X-Amz-Signature=abc&X-Amz-Expires=60")
    'https://bucket.example/in/cat.png?[redacted]'
"""

from __future__ import annotations

import logging
import os
import re
import sys
import urllib.parse
import warnings
from typing import Final, TextIO

__all__ = ["LOGGER_NAME", "RedactingFormatter", "redact_text", "redact_url", "setup_logging"]

LOGGER_NAME: Final = "velquor_ai"
ENV_VAR: Final = "VELQUOR_LOG"
LEVELS: Final = {"debug": logging.DEBUG, "info": logging.INFO}
FORMAT: Final = "%(asctime)s %(levelname)s %(name)s: %(message)s"

# What a URL looks like inside a line of text: a scheme, "://" and everything up
# to white space or a quote or bracket that ends it.
_URL_IN_TEXT = re.compile(r"""\b[a-zA-Z][a-zA-Z0-9+.-]*://[^\s"'<>`]+""")
_REDACTED = "[redacted]"


def redact_url(url: object) -> str:
    """Return `url` without its query and user information.

    Args:
        url: A URL as text, or any object whose `str()` is one (`httpx.URL`).

    Returns:
        Scheme, host, port and path, with "?[redacted]" in place of a query
        and "[redacted]@" in place of user information; fragments are dropped.

    Examples:
        >>> redact_url("http://127.0.0.1:8000/v1/generation/gen_1/result")
        'http://127.0.0.1:8000/v1/generation/gen_1/result'
        >>> redact_url("https://user:secret@host/put?sig=abc#part")
        'https://[redacted]@host/put?[redacted]'
    """
    text = str(url)
    try:
        parts = urllib.parse.urlsplit(text)
    except ValueError:  # for example an unbalanced "[" in the host
        return text.split("?", 1)[0].split("#", 1)[0]
    netloc = parts.netloc
    if "@" in netloc:
        netloc = f"{_REDACTED}@{netloc.rsplit('@', 1)[1]}"
    query = _REDACTED if parts.query else ""
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, query, ""))


def redact_text(text: str) -> str:
    """Return `text` with every URL in it passed through `redact_url`.

    Examples:
        >>> redact_text('HTTP Request: PUT http://h/o?X-Amz-Signature=1 "HTTP/1.1 200 OK"')
        'HTTP Request: PUT http://h/o?[redacted] "HTTP/1.1 200 OK"'
    """
    if "://" not in text:
        return text
    return _URL_IN_TEXT.sub(lambda match: redact_url(match.group(0)), text)


class RedactingFormatter(logging.Formatter):
    """Formats each record with the URLs in it redacted.

    The record's message is left as it is, so other handlers (the
    application's) see what was logged. A formatter rather than a filter that
    hands its handler a copy: only Python 3.12 and newer honour such a copy.
    """

    def format(self, record: logging.LogRecord) -> str:
        """The formatted record, its URLs redacted (traceback text included)."""
        return redact_text(super().format(record))


def setup_logging(environ: dict[str, str] | None = None) -> logging.Handler | None:
    """Give the package's loggers their handlers; run once, at import.

    Args:
        environ: Where to read `VELQUOR_LOG`; None reads `os.environ`.

    Returns:
        The stderr handler that `VELQUOR_LOG` switched on, or None.
    """
    logger = logging.getLogger(LOGGER_NAME)
    if not any(getattr(h, "_velquor", False) for h in logger.handlers):
        null = logging.NullHandler()
        null._velquor = True  # type: ignore[attr-defined]
        logger.addHandler(null)
    value = (os.environ if environ is None else environ).get(ENV_VAR, "").strip().lower()
    if not value:
        return None
    level = LEVELS.get(value)
    if level is None:
        warnings.warn(
            f"{ENV_VAR}={value!r} is not one of {', '.join(LEVELS)}; logging stays off",
            RuntimeWarning,
            stacklevel=2,
        )
        return None
    handler = _stderr_handler(logger)
    logger.setLevel(level)
    if level == logging.DEBUG:
        httpx_logger = logging.getLogger("httpx")
        if httpx_logger.level == logging.NOTSET:
            httpx_logger.setLevel(logging.DEBUG)
        if handler not in httpx_logger.handlers:
            httpx_logger.addHandler(handler)
    return handler


def _stderr_handler(logger: logging.Logger) -> logging.Handler:
    for existing in logger.handlers:
        if isinstance(existing, _StderrHandler):
            return existing
    handler = _StderrHandler()
    handler.setFormatter(RedactingFormatter(FORMAT))
    logger.addHandler(handler)
    return handler


class _StderrHandler(logging.StreamHandler[TextIO]):
    """Writes to whatever `sys.stderr` is when each record comes."""

    def __init__(self) -> None:
        super().__init__(sys.stderr)

    def emit(self, record: logging.LogRecord) -> None:
        # Called with the handler's lock held.
        self.stream = sys.stderr
        super().emit(record)
