"""User endpoints."""
from fastapi import APIRouter, Depends

from app.models import UserCreate, UserOut
from app.services.users import UserService, get_user_service

router = APIRouter(prefix="/v1", tags=["users"])


@router.get("/{user_id}", response_model=UserOut)
async def get_user(user_id: int, service: UserService = Depends(get_user_service)):
    """Return one user by id."""
    return service.find_user(user_id)


@router.post("/", response_model=UserOut)
async def create_user(payload: UserCreate, service: UserService = Depends(get_user_service)):
    """Create a user from the request body."""
    return service.create_user(payload.name, payload.email)
