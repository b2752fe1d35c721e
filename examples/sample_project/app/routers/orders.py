"""Order endpoints."""
import requests
from fastapi import APIRouter

from app.models import OrderCreate

router = APIRouter()


@router.post("/")
def place_order(order: OrderCreate):
    """Place an order and notify the warehouse."""
    total = calculate_total(order.items)
    requests.post("https://warehouse.example/notify", json={"total": total})
    return {"total": total}


def calculate_total(items):
    """Price every item at one unit."""
    return len(items)
