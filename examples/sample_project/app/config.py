"""Settings of the outside services, read from the environment."""
import os

from pydantic_settings import BaseSettings


class ServiceSettings(BaseSettings):
    """Where the warehouse lives."""

    def warehouse_url(self):
        return os.getenv("WAREHOUSE_URL", "https://warehouse.example")
