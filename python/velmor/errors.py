"""Exceptions raised by velmor operations.

Every class takes the message as its one positional argument and the gRPC
status code as the keyword ``grpc_code`` (None when the failure was not a
gRPC status); both are kept as attributes.
"""

from __future__ import annotations

__all__ = [
    "VelmorError",
    "ConnectionFailedError",
    "AuthenticationError",
    "PermissionDeniedError",
    "ProtocolError",
    "QueryError",
    "TransactionError",
    "DecodeError",
    "StorageError",
    "FuelExhaustedError",
    "ClosedError",
]


class VelmorError(Exception):
    """Base class of every velmor failure."""

    def __init__(self, message: str, *, grpc_code: int | None = None) -> None:
        super().__init__(message)
        self.message = message
        self.grpc_code = grpc_code

    def __reduce__(self):
        return (_rebuild, (type(self), self.message, self.grpc_code))


def _rebuild(cls, message, grpc_code):
    return cls(message, grpc_code=grpc_code)


class ConnectionFailedError(VelmorError):
    """The transactor or peer server could not be reached or went away."""


class AuthenticationError(VelmorError):
    """The server refused the credentials (UNAUTHENTICATED)."""


class PermissionDeniedError(VelmorError):
    """The credentials do not allow the operation (PERMISSION_DENIED)."""


class ProtocolError(VelmorError):
    """The server answered in a way the client does not understand."""


class QueryError(VelmorError):
    """A query, pull pattern or read argument was refused."""


class TransactionError(VelmorError):
    """The transaction was refused or could not be completed."""


class DecodeError(VelmorError):
    """A value could not pass the wire codec, or had the wrong shape."""


class StorageError(VelmorError):
    """Direct storage or the segment cache failed."""


class FuelExhaustedError(VelmorError):
    """A query ran out of its fuel budget."""


class ClosedError(VelmorError):
    """The connection was closed."""
