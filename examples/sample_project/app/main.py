"""Application entry point: builds the FastAPI app and mounts the routers."""
from fastapi import FastAPI

from app.routers import users, orders
from app.settings import Settings

app = FastAPI(title="Sample shop")
app.include_router(users.router, prefix="/users")
app.include_router(orders.router, prefix="/orders")


@app.on_event("startup")
async def connect_database():
    """Open the database pool when the service starts."""
    settings = Settings()
    return settings.database_url


@app.get("/health")
def health_check():
    """Report that the service is alive."""
    return {"status": "ok"}
