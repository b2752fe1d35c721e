"""Tests of the report endpoints."""
from app.routers.reports import export_report


def test_export_report():
    csv = export_report(1, account={"sub": "demo"})
    assert csv
