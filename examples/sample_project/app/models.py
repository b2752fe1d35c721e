"""Request and response models."""
from pydantic import BaseModel, field_validator


class UserCreate(BaseModel):
    """Data needed to create a user."""

    name: str
    email: str

    @field_validator("email")
    def email_has_at(cls, value):
        if "@" not in value:
            raise ValueError("invalid email")
        return value


class UserOut(BaseModel):
    id: int
    name: str


class OrderCreate(BaseModel):
    user_id: int
    items: list[str]
