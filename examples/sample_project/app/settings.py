"""Service configuration read from the environment."""
import os

DEFAULT_PAGE_SIZE = 50
MAX_PAGE_SIZE = 500


class Settings:
    """Configuration values with their defaults."""

    def __init__(self):
        self.database_url = os.environ.get("DATABASE_URL", "sqlite:///shop.db")
        self.page_size = int(os.environ.get("PAGE_SIZE", DEFAULT_PAGE_SIZE))
