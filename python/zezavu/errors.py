"""The exceptions of the zezavu package; all derive from zezavu.Error."""


class Error(Exception):
    """Anything that kept a request from giving its values."""


class ServerError(Error):
    """The server answered with an error object.

    code is the error object's code (None when the server sent no error
    object, only an HTTP status), message its text with the quotes and
    escapes removed, status the HTTP status (None for a response decoded
    from bytes).
    """

    def __init__(self, code, message, status=None):
        super().__init__(code, message, status)
        self.code = code
        self.message = message
        self.status = status

    def __str__(self):
        where = [] if self.code is None else [f"error {self.code}"]
        if self.status is not None:
            where.append(f"HTTP {self.status}")
        return f"{self.message} ({', '.join(where)})" if where else self.message


class ResponseError(Error):
    """A response that cannot be read: cut short, malformed or not a response
    of this protocol. No partial values are ever returned in its place."""


class TransportError(Error, OSError):
    """The server could not be reached or the connection failed (refused,
    timed out, TLS spoken to a plain HTTP server...). Also an OSError."""
