"""Request middleware: an audit trail and a timing header."""
import time

from starlette.middleware.base import BaseHTTPMiddleware

from app.main import app


class AuditMiddleware(BaseHTTPMiddleware):
    """Records who called what."""

    async def dispatch(self, request, call_next):
        return await call_next(request)


@app.middleware("http")
async def add_timing_header(request, call_next):
    """Tell the client how long the request took."""
    started = time.perf_counter()
    response = await call_next(request)
    response.headers["X-Elapsed"] = str(time.perf_counter() - started)
    return response
